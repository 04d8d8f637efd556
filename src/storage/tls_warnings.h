#pragma once

#include <string>
#include <vector>

#include "storage/config.h"

namespace skerro::storage {

// What an operator should be told at start about the TLS settings of `config`, one reason a
// line; the daemon goes on either way. Empty when there is nothing to tell:
// - storage.tls settings given while storage.tls.enabled is false: nothing is encrypted, the
//   store's password included;
// - with TLS on, a client key file (storage.tls.key) that others than its owner may read.
// Looks at the key file's permissions only; whether the files load is TlsContext's to say.
[[nodiscard]] std::vector<std::string> TlsWarnings(const Config& config);

}  // namespace skerro::storage
