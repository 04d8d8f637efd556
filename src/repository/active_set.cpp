#include "repository/active_set.h"

namespace skerro::repository {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isDash(std::size_t at) { return at == 8 || at == 13 || at == 18 || at == 23; }

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<ActiveSet::Uuid> ActiveSet::packed(std::string_view text) {
    if (text.size() != kUuidText) return std::nullopt;
    Uuid uuid{};
    std::size_t nibble = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (isDash(at)) {
            if (text[at] != '-') return std::nullopt;
            continue;
        }
        const int value = digitValue(text[at]);
        if (value < 0) return std::nullopt;
        uuid[nibble / 2] =
            static_cast<std::uint8_t>(uuid[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
        ++nibble;
    }
    return uuid;
}

void ActiveSet::unpack(const Uuid& uuid, char (&text)[kUuidText]) {
    std::size_t nibble = 0;
    for (std::size_t at = 0; at < kUuidText; ++at) {
        if (isDash(at)) {
            text[at] = '-';
            continue;
        }
        const std::uint8_t byte = uuid[nibble / 2];
        text[at] = kHexDigits[nibble % 2 == 0 ? byte >> 4 : byte & 0xF];
        ++nibble;
    }
}

void ActiveSet::AddUser(const std::string& user) {
    const std::optional<Uuid> uuid = packed(user);
    std::unique_lock guard(lock_);
    if (uuid) {
        uuids_.insert(*uuid);
    } else if (others_.emplace(user).second) {
        otherBytes_ += user.size();
    }
}

void ActiveSet::RemoveUser(const std::string& user) {
    const std::optional<Uuid> uuid = packed(user);
    std::unique_lock guard(lock_);
    if (uuid) {
        uuids_.erase(*uuid);
    } else if (others_.erase(user) > 0) {
        otherBytes_ -= user.size();
    }
}

bool ActiveSet::HasUser(const std::string& user) const {
    const std::optional<Uuid> uuid = packed(user);
    std::shared_lock guard(lock_);
    return uuid ? uuids_.contains(*uuid) : others_.contains(user);
}

std::size_t ActiveSet::CountUsers() const {
    std::shared_lock guard(lock_);
    return uuids_.size() + others_.size();
}

TextSnapshot ActiveSet::GetUsers() const {
    std::shared_lock guard(lock_);
    TextSnapshot copy;
    copy.Reserve(uuids_.size() + others_.size(), uuids_.size() * kUuidText + otherBytes_);
    char text[kUuidText];
    for (const Uuid& uuid : uuids_) {
        unpack(uuid, text);
        copy.Add(std::string_view(text, kUuidText));
    }
    for (const std::string& user : others_) copy.Add(user);
    return copy;
}

}  // namespace skerro::repository
