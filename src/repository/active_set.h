#pragma once

#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "repository/active_users.h"
#include "repository/packed_uuid.h"
#include "repository/text_snapshot.h"

namespace skerro::repository {

// The users that the delivery has put into the proxy, in memory only. Safe for concurrent use:
// changes take the write lock, reads the read lock, and no lock outlives a call.
//
// A user is a text, held as given; a dashed UUID in lower case, as the users of a store of
// lower-case keys all are, is held as its 16 bytes (PackedUuid) in an open table: a hundred
// thousand users take some 3 MB.
class ActiveSet final : public ActiveUsers {
public:
    void AddUser(const std::string& user) override;
    void RemoveUser(const std::string& user) override;
    TextSnapshot GetUsers() const override;
    std::size_t CountUsers() const override;
    bool HasUser(const std::string& user) const override;

private:
    absl::flat_hash_set<PackedUuid> uuids_;
    absl::flat_hash_set<std::string> others_;
    std::size_t otherBytes_ = 0;  // of all texts in others_ together
    mutable std::shared_mutex lock_;
};

}  // namespace skerro::repository
