#include "storage/redis.h"

#include "storage/direct_dialer.h"
#include "storage/logger.h"
#include "storage/sentinel.h"
#include "storage/socks5_dialer.h"
#include "storage/tls_dialer.h"

namespace skerro::storage {
namespace {

// The dialer for `config`: through the SOCKS5 proxy when one is set, directly otherwise. A
// `wait` above zero bounds its connects and reads.
Result<std::shared_ptr<const Dialer>> makeDialer(const Config& config,
                                                 std::chrono::milliseconds wait) {
    if (config.Proxy.empty()) return std::make_shared<DirectDialer>(wait);
    SKERRO_ASSIGN_OR_RETURN(auto socks, Socks5Dialer::New(config.Proxy, wait));
    return std::shared_ptr<const Dialer>(std::move(socks));
}

// The TLS context of every connection. Files that cannot be loaded end the process: every
// connection would fail, and the operator has to mend the settings.
std::shared_ptr<const TlsContext> tlsContext(const TlsConfig& tls, const logger::Logger& log) {
    auto context = TlsContext::New(tls);
    if (!context) log.Fatal("failed to set up tls", logger::Err(context.error()));
    return std::move(*context);
}

// TLS over `dialer`'s connections.
std::shared_ptr<const Dialer> withTls(std::shared_ptr<const Dialer> dialer,
                                      std::shared_ptr<const TlsContext> context,
                                      const TlsConfig& tls) {
    return std::make_shared<TlsDialer>(std::move(dialer), std::move(context), tls.Host);
}

}  // namespace

std::shared_ptr<Client> NewRedis(const Config& config, std::shared_ptr<logger::Logger> logger) {
    SetDiagnostics(std::make_shared<Logger>(logger));
    Result<std::shared_ptr<const Dialer>> dialer = makeDialer(config, {});
    if (!dialer) {
        logger->Error("failed to connect proxy", logger::Err(dialer.error()));
        dialer = std::make_shared<FailingDialer>(dialer.error());
    }
    std::shared_ptr<const TlsContext> tls;
    if (config.Tls.Enabled) tls = tlsContext(config.Tls, *logger);
    if (tls != nullptr) dialer = withTls(std::move(*dialer), tls, config.Tls);
    Client::Options options{
        .address = config.Endpoint,
        .password = config.Password,
        .pool = Pool::Options{.size = DefaultPoolSize()},
    };
    if (!config.Sentinel.Addresses.empty()) {
        // The Sentinels are reached the same way as the store, with bounded waits; a proxy
        // setting that is no address fails them alike.
        std::shared_ptr<const Dialer> sentinelDialer = *dialer;
        if (auto bounded = makeDialer(config, kSentinelWait)) {
            sentinelDialer = tls != nullptr ? withTls(std::move(*bounded), tls, config.Tls)
                                            : std::move(*bounded);
        }
        options.sentinels = std::make_shared<Sentinels>(
            std::move(sentinelDialer), Sentinels::Options{.addresses = config.Sentinel.Addresses,
                                                          .master = config.Sentinel.Master,
                                                          .password = config.Sentinel.Password});
    }
    return std::make_shared<Client>(std::move(*dialer), std::move(options));
}

}  // namespace skerro::storage
