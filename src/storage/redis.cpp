#include "storage/redis.h"

#include <charconv>

#include "common/duration.h"
#include "common/host_port.h"
#include "storage/direct_dialer.h"
#include "storage/socks5_dialer.h"
#include "storage/tls_dialer.h"

namespace skerro::storage {
namespace {

constexpr const char* kInvalidSettings = "invalid store settings";

// The dialer for `config`: through the SOCKS5 proxy when one is set, directly otherwise. A
// `wait` above zero bounds its connects and reads.
Result<std::shared_ptr<const Dialer>> makeDialer(const Config& config,
                                                 std::chrono::milliseconds wait) {
    if (config.Proxy.empty()) return std::make_shared<DirectDialer>(wait);
    SKERRO_ASSIGN_OR_RETURN(auto socks, Socks5Dialer::New(config.Proxy, wait));
    return std::shared_ptr<const Dialer>(std::move(socks));
}

// TLS over `dialer`'s connections.
std::shared_ptr<const Dialer> withTls(std::shared_ptr<const Dialer> dialer,
                                      std::shared_ptr<const TlsContext> context,
                                      const TlsConfig& tls) {
    return std::make_shared<TlsDialer>(std::move(dialer), std::move(context), tls.Host);
}

// A TCP address must name its port: without one, or in URL form, every connection would fail
// for as long as the daemon runs.
// The reason names the address with any credentials in it hidden: it goes to the log.
Status checkAddress(const std::string& key, const std::string& address) {
    const std::string shown = WithoutCredentials(address);
    if (address.find("://") != std::string::npos) {
        return Fail(key + " \"" + shown + "\": a URL; give host:port");
    }
    if (auto split = SplitHostPort(address); !split) {
        std::string reason = split.error().message;
        if (const std::size_t at = reason.find(address); at != std::string::npos) {
            reason.replace(at, address.size(), shown);
        }
        return Fail(key + " \"" + shown + "\": " + reason);
    }
    return {};
}

// What each charge batch waits for, with Sentinels.
Result<Replication> replicationOf(const SentinelConfig& sentinel) {
    Replication replication;
    const std::string& count = sentinel.Replicas;
    auto [end, ec] =
        std::from_chars(count.data(), count.data() + count.size(), replication.replicas);
    if (count.empty() || ec != std::errc() || end != count.data() + count.size() ||
        replication.replicas < 0) {
        return Fail("storage.sentinel.replicas \"" + count + "\": not a count of replicas");
    }
    auto timeout = ParseDuration(sentinel.ReplicaTimeout);
    if (!timeout || *timeout <= std::chrono::nanoseconds::zero()) {
        return Fail("storage.sentinel.replica_timeout \"" + sentinel.ReplicaTimeout +
                    "\": " + (timeout ? "must be positive" : timeout.error().message));
    }
    // WAIT counts whole milliseconds, and 0 would wait for ever.
    replication.timeout = std::max(std::chrono::ceil<std::chrono::milliseconds>(*timeout),
                                   std::chrono::milliseconds(1));
    return replication;
}

// The settings that cannot work, before anything is made. The replica settings are read without
// Sentinels too: one the daemon cannot read stops it now, not on the day Sentinels are added.
Result<Replication> checkSettings(const Config& config) {
    if (!config.Endpoint.empty() && !config.Endpoint.starts_with('/')) {
        SKERRO_TRY(checkAddress("storage.endpoint", config.Endpoint));
    }
    for (const std::string& sentinel : config.Sentinel.Addresses) {
        SKERRO_TRY(checkAddress("storage.sentinel.addresses", sentinel));
    }
    return replicationOf(config.Sentinel);
}

}  // namespace

StartResult<std::shared_ptr<Client>> NewRedis(const Config& config,
                                              std::shared_ptr<logger::Logger> logger,
                                              SentinelDisagreementObserver sentinelDisagreement,
                                              EvictionStake evictionStake) {
    Result<Replication> replication = checkSettings(config);
    if (!replication) return StartFailed(kInvalidSettings, std::move(replication).error());
    Result<std::shared_ptr<const Dialer>> dialer = makeDialer(config, {});
    if (!dialer) {
        logger->Error("failed to connect proxy", logger::Err(dialer.error()));
        dialer = std::make_shared<FailingDialer>(dialer.error());
    }
    // TLS files that cannot be loaded would fail every connection: the operator has to mend
    // the settings.
    std::shared_ptr<const TlsContext> tls;
    if (config.Tls.Enabled) {
        auto context = TlsContext::New(config.Tls);
        if (!context) {
            return StartFailed("failed to set up tls", std::move(context).error());
        }
        tls = std::move(*context);
        dialer = withTls(std::move(*dialer), tls, config.Tls);
    }
    Client::Options options{
        .address = config.Endpoint,
        .password = config.Password,
        .pool = Pool::Options{.size = DefaultPoolSize()},
        .logger = logger,
        .checkSettings = true,
        .evictionStake = std::move(evictionStake),
    };
    if (!config.Sentinel.Addresses.empty()) {
        options.replication = *replication;
        // The Sentinels are reached the same way as the store, with bounded waits; a proxy
        // setting that is no address fails them alike.
        std::shared_ptr<const Dialer> sentinelDialer = *dialer;
        if (auto bounded = makeDialer(config, kSentinelWait)) {
            sentinelDialer = tls != nullptr ? withTls(std::move(*bounded), tls, config.Tls)
                                            : std::move(*bounded);
        }
        options.sentinels = std::make_shared<Sentinels>(
            std::move(sentinelDialer),
            Sentinels::Options{.addresses = config.Sentinel.Addresses,
                               .master = config.Sentinel.Master,
                               .password = config.Sentinel.Password,
                               .logger = logger,
                               .disagreement = std::move(sentinelDisagreement)});
    }
    return std::make_shared<Client>(std::move(*dialer), std::move(options));
}

}  // namespace skerro::storage
