#include "storage/redis.h"

#include "storage/direct_dialer.h"
#include "storage/logger.h"
#include "storage/socks5_dialer.h"
#include "storage/tls_dialer.h"

namespace skerro::storage {
namespace {

std::shared_ptr<const Dialer> makeDialer(const Config& config, const logger::Logger& log) {
    if (config.Proxy.empty()) return std::make_shared<DirectDialer>();
    auto socks = Socks5Dialer::New(config.Proxy);
    if (!socks) {
        log.Error("failed to connect proxy", logger::Err(socks.error()));
        return std::make_shared<FailingDialer>(socks.error());
    }
    return std::shared_ptr<const Dialer>(std::move(*socks));
}

// TLS over `dialer`'s connections. Files that cannot be loaded end the process: every
// connection would fail, and the operator has to mend the settings.
std::shared_ptr<const Dialer> withTls(std::shared_ptr<const Dialer> dialer, const TlsConfig& tls,
                                      const logger::Logger& log) {
    auto context = TlsContext::New(tls);
    if (!context) log.Fatal("failed to set up tls", logger::Err(context.error()));
    return std::make_shared<TlsDialer>(std::move(dialer), std::move(*context), tls.Host);
}

}  // namespace

std::shared_ptr<Client> NewRedis(const Config& config, std::shared_ptr<logger::Logger> logger) {
    SetDiagnostics(std::make_shared<Logger>(logger));
    std::shared_ptr<const Dialer> dialer = makeDialer(config, *logger);
    if (config.Tls.Enabled) dialer = withTls(std::move(dialer), config.Tls, *logger);
    Client::Options options{
        .address = config.Endpoint,
        .password = config.Password,
        .pool = Pool::Options{.size = DefaultPoolSize()},
    };
    return std::make_shared<Client>(std::move(dialer), std::move(options));
}

}  // namespace skerro::storage
