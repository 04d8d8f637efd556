#pragma once

#include <memory>

#include "logger/logger.h"
#include "storage/client.h"
#include "storage/config.h"

namespace skerro::storage {

// The store client for `config`: installs the adapter over `logger` as the process-wide sink of
// the client's diagnostics, then makes the client, reaching the store through the SOCKS5 proxy
// when one is set, and over TLS when it is enabled. With Sentinel addresses, every connection
// goes to the master that the Sentinels name (reached the same way), and the endpoint is unused.
// Opens no connection. A proxy setting that is no host:port is logged as "failed to connect
// proxy" and every later connection attempt fails with that error; TLS files that cannot be
// loaded are logged as "failed to set up tls" at fatal level, which ends the process.
std::shared_ptr<Client> NewRedis(const Config& config, std::shared_ptr<logger::Logger> logger);

}  // namespace skerro::storage
