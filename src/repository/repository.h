#pragma once

#include <memory>

#include "repository/interfaces.h"
#include "storage/client.h"

namespace skerro::repository {

// The four store-backed repositories over the one store client, made in the order Events,
// VLess, Trojan, Wireguard; the active sets start empty.
Repository NewRepository(const std::shared_ptr<storage::Client>& client);

}  // namespace skerro::repository
