#include "config/env_layer.h"

#include <algorithm>
#include <map>
#include <string>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace skerro::config {
namespace {

std::string keyOf(std::string_view name) {
    std::string key(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '_') c = '.';
    }
    return key;
}

// Puts `value` at the dotted `key`, unless a shorter key already holds a plain value on its way.
void insertAt(Value::Map& root, std::string_view key, const std::string& value) {
    Value::Map* level = &root;
    for (std::size_t dot; (dot = key.find('.')) != std::string_view::npos;) {
        Value& next = (*level)[std::string(key.substr(0, dot))];
        if (next.IsNull()) next = Value::Map{};
        level = next.AsMap();
        if (level == nullptr) return;
        key.remove_prefix(dot + 1);
    }
    (*level)[std::string(key)] = value;
}

// Calls visit(key, name, value) for each entry that has a name and "=", in the entries' order.
template <typename Visit>
void forEachSetting(std::span<const std::string_view> entries, Visit visit) {
    for (std::string_view entry : entries) {
        std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        std::string key = keyOf(entry.substr(0, equals));
        if (key.empty()) continue;
        visit(std::move(key), entry.substr(0, equals), entry.substr(equals + 1));
    }
}

}  // namespace

Value::Map EnvironmentMapping(std::span<const std::string_view> entries) {
    std::map<std::string, std::string> byKey;
    forEachSetting(entries, [&byKey](std::string key, std::string_view, std::string_view value) {
        byKey[std::move(key)] = std::string(value);
    });
    // In key order a key comes before every key that runs through it ("cycle" before
    // "cycle.extra"), so a plain value is in place before anything could be put below it.
    Value::Map root;
    for (const auto& [key, value] : byKey) insertAt(root, key, value);
    return root;
}

VariableNames EnvironmentVariableNames(std::span<const std::string_view> entries) {
    VariableNames names;
    forEachSetting(entries, [&names](std::string key, std::string_view name, std::string_view) {
        names[std::move(key)] = std::string(name);
    });
    return names;
}

std::vector<std::string_view> ProcessEnvironment() {
    std::vector<std::string_view> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

}  // namespace skerro::config
