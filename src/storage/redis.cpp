#include "storage/redis.h"

#include "storage/direct_dialer.h"
#include "storage/logger.h"
#include "storage/sentinel.h"
#include "storage/socks5_dialer.h"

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

}  // namespace

std::shared_ptr<Client> NewRedis(const Config& config, std::shared_ptr<logger::Logger> logger) {
    SetDiagnostics(std::make_shared<Logger>(logger));
    Result<std::shared_ptr<const Dialer>> dialer = makeDialer(config, {});
    if (!dialer) {
        logger->Error("failed to connect proxy", logger::Err(dialer.error()));
        dialer = std::make_shared<FailingDialer>(dialer.error());
    }
    Client::Options options{
        .address = config.Endpoint,
        .password = config.Password,
        .pool = Pool::Options{.size = DefaultPoolSize()},
    };
    if (!config.Sentinel.Addresses.empty()) {
        // The Sentinels are reached the same way as the store, with bounded waits.
        auto sentinelDialer = makeDialer(config, kSentinelWait).value_or(*dialer);
        options.sentinels = std::make_shared<Sentinels>(
            std::move(sentinelDialer), Sentinels::Options{.addresses = config.Sentinel.Addresses,
                                                          .master = config.Sentinel.Master,
                                                          .password = config.Sentinel.Password});
    }
    return std::make_shared<Client>(std::move(*dialer), std::move(options));
}

}  // namespace skerro::storage
