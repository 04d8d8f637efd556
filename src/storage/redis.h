#pragma once

#include <expected>
#include <memory>

#include "common/error.h"
#include "logger/logger.h"
#include "storage/client.h"
#include "storage/config.h"
#include "storage/sentinel.h"

namespace skerro::storage {

// Why the store client could not be made: the line to log, and the reason.
struct SetUpFailure {
    const char* message;  // "failed to set up tls", "invalid store settings"
    Error reason;
};

// The store client for `config`, logging through `logger`, reaching the store through the
// SOCKS5 proxy when one is set, and over TLS when it is enabled. With Sentinel addresses, every
// connection goes to the master that the Sentinels name (reached the same way), the endpoint is
// unused, each charge batch waits for `Sentinel.Replicas` replicas (see Client::DoReplicated),
// and `sentinelDisagreement` is told while a Sentinel names another master. Opens no
// connection. A proxy setting that is no host:port is logged as "failed to connect proxy" and
// every later connection attempt fails with that error. Fails, for the caller to end the
// process, when TLS files cannot be loaded ("failed to set up tls"), and when an address is no
// address ("invalid store settings"): an endpoint or a Sentinel address without a port or in
// URL form, an unreadable replica count or wait.
[[nodiscard]] std::expected<std::shared_ptr<Client>, SetUpFailure> NewRedis(
    const Config& config, std::shared_ptr<logger::Logger> logger,
    SentinelDisagreementObserver sentinelDisagreement = {});

}  // namespace skerro::storage
