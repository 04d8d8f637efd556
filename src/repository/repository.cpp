/*
 * Wires the concrete event, VLess, Trojan and Wireguard repositories into one Repository; each
 * constructor gets the same shared pointer, and members not assigned here keep what default
 * construction gives them.
 */
#include "repository/repository.h"

#include "repository/event_repository.h"
#include "repository/trojan_repository.h"
#include "repository/vless_repository.h"
#include "repository/wireguard_repository.h"

namespace skerro::repository {

Repository NewRepository(const std::shared_ptr<storage::Client>& client) {
    Repository repository;
    repository.Events = std::make_shared<EventRepository>(client);
    repository.VLess = std::make_shared<VLessRepository>(client);
    repository.Trojan = std::make_shared<TrojanRepository>(client);
    repository.Wireguard = std::make_shared<WireguardRepository>(client);
    return repository;
}

}  // namespace skerro::repository
