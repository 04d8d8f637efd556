#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace skerro::config {

// One value of the key store: what a configuration layer gives for a key, before it is decoded
// into the record.
struct Value {
    struct Null {};
    // An integer outside the 64-bit range, held by its decimal digits ("-" first when negative).
    struct BigInteger {
        std::string decimal;
        friend bool operator==(const BigInteger&, const BigInteger&) = default;
    };
    using List = std::vector<Value>;
    using Map = std::map<std::string, Value, std::less<>>;

    std::variant<Null, std::string, std::int64_t, BigInteger, double, bool, List, Map> data;

    Value() = default;
    template <typename T>
    requires std::is_constructible_v<decltype(data), T&&> Value(T&& value)
        : data(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

    bool IsNull() const { return std::holds_alternative<Null>(data); }
    const Map* AsMap() const { return std::get_if<Map>(&data); }
    Map* AsMap() { return std::get_if<Map>(&data); }

    // The kind of value, as failure texts name it ("text", "a list", ...).
    const char* KindName() const;

    friend bool operator==(const Value&, const Value&) = default;
};

inline bool operator==(Value::Null, Value::Null) { return true; }

// Merges `layer` into `store` key by key: mappings merge at every level, and any other value
// of the layer replaces what the store holds.
void Merge(Value::Map& store, const Value::Map& layer);

}  // namespace skerro::config
