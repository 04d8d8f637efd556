#pragma once

#include <memory>

#include "common/error.h"
#include "common/start_failure.h"
#include "logger/logger.h"
#include "storage/client.h"
#include "storage/config.h"
#include "storage/sentinel.h"
#include "storage/store_settings.h"

namespace skerro::storage {

// The store client for `config`, logging through `logger`, reaching the store through the
// SOCKS5 proxy when one is set, and over TLS when it is enabled. With Sentinel addresses, every
// connection goes to the master that the Sentinels name (reached the same way), the endpoint is
// unused, each charge batch waits for `Sentinel.Replicas` replicas (see Client::DoReplicated),
// and `sentinelDisagreement` is told while a Sentinel names another master. Each server's
// settings are checked on its first connection, an eviction policy naming `evictionStake`.
// Opens no connection. A proxy setting that is no host:port is logged as "failed to connect
// proxy" and every later connection attempt fails with that error. Fails, for the caller to end
// the process, when TLS files cannot be loaded ("failed to set up tls"), and when a setting
// cannot work ("invalid store settings"): an endpoint or a Sentinel address without a port or
// in URL form, an unreadable replica count or wait (with Sentinels or without: a setting given
// is a setting meant).
[[nodiscard]] StartResult<std::shared_ptr<Client>> NewRedis(
    const Config& config, std::shared_ptr<logger::Logger> logger,
    SentinelDisagreementObserver sentinelDisagreement = {}, EvictionStake evictionStake = {});

}  // namespace skerro::storage
