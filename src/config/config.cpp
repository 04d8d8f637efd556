#include "config/config.h"

#include <algorithm>
#include <vector>

#include "config/decode.h"
#include "config/env_layer.h"
#include "config/settings.h"
#include "config/yaml_layer.h"

namespace skerro::config {
namespace {

// Turns a record into the nested mapping of its keys, for the defaults layer.
class MappingWriter {
public:
    explicit MappingWriter(Value::Map& out) : out_(out) {}

    void Text(const char* key, std::string& value) { out_[key] = value; }
    void Bool(const char* key, bool& value) { out_[key] = value; }
    void TextList(const char* key, std::vector<std::string>& value) {
        Value::List list(value.begin(), value.end());
        out_[key] = std::move(list);
    }
    template <typename Record>
    void Group(const char* key, Record& group) {
        Value::Map fields;
        MappingWriter writer(fields);
        VisitSettings(group, writer);
        out_[key] = std::move(fields);
    }
    template <typename Record>
    void Section(const char* key, std::shared_ptr<const Record>& section, const Record&) {
        Record copy = *section;
        Group(key, copy);
    }

private:
    Value::Map& out_;
};

// The names of the variables that set keys below `key`, sorted and joined by ", "; empty when
// none does.
std::string variablesBelow(const VariableNames& variables, std::string_view key) {
    const std::string below = std::string(key) + ".";
    std::vector<std::string> names;
    for (auto it = variables.lower_bound(below);
         it != variables.end() && it->first.starts_with(below); ++it) {
        names.push_back(it->second);
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

// Fills a record from the key store, gathering every failure under its full key.
class Decoder {
public:
    Decoder(const Value::Map& map, std::string prefix, const VariableNames& variables,
            std::vector<std::string>& failures)
        : map_(map), prefix_(std::move(prefix)), variables_(variables), failures_(failures) {}

    void Text(const char* key, std::string& out) { decode(key, out, DecodeText); }
    void Bool(const char* key, bool& out) { decode(key, out, DecodeBool); }
    void TextList(const char* key, std::vector<std::string>& out) {
        decode(key, out, DecodeTextList);
    }

    // A section left empty (null) falls back to its defaults: every reader needs its section.
    template <typename Record>
    void Section(const char* key, std::shared_ptr<const Record>& out, const Record& defaults) {
        const Value* value = find(key);
        if (value == nullptr || value->IsNull()) {
            out = std::make_shared<const Record>(defaults);
            return;
        }
        auto section = std::make_shared<Record>();
        Group(key, *section);
        out = std::move(section);
    }

    // A group left empty (null) keeps what `out` holds.
    template <typename Record>
    void Group(const char* key, Record& out) {
        const Value* value = find(key);
        if (value == nullptr || value->IsNull()) return;
        const Value::Map* fields = value->AsMap();
        if (fields == nullptr) {
            fail(key, std::string("expected a mapping, got ") + value->KindName());
            return;
        }
        Decoder inner(*fields, prefix_ + key + ".", variables_, failures_);
        VisitSettings(out, inner);
    }

private:
    const Value* find(const char* key) const {
        auto it = map_.find(std::string_view(key));
        return it == map_.end() ? nullptr : &it->second;
    }

    void fail(const char* key, const std::string& reason) {
        failures_.push_back("'" + prefix_ + key + "' " + reason);
    }

    // A null setting keeps the empty value of its type rather than its default. A mapping where
    // a setting is wanted is most often made by variables that run through it (CYCLE_EXTRA):
    // the failure names them.
    template <typename T, typename Decode>
    void decode(const char* key, T& out, Decode decodeValue) {
        const Value* value = find(key);
        if (value == nullptr) return;
        if (value->IsNull()) {
            out = T{};
            return;
        }
        auto decoded = decodeValue(*value);
        if (decoded) {
            out = std::move(*decoded);
        } else {
            const std::string names =
                value->AsMap() != nullptr ? variablesBelow(variables_, prefix_ + key) : "";
            fail(key, decoded.error().message + (names.empty() ? "" : " (set by " + names + ")"));
        }
    }

    const Value::Map& map_;
    std::string prefix_;
    const VariableNames& variables_;
    std::vector<std::string>& failures_;
};

// A section that the file leaves empty (null) means its defaults, and means them before the
// environment is laid over it: a variable that sets one of its settings then joins those
// defaults instead of making a section of its own.
void restoreEmptySections(Value::Map& store, const Value::Map& defaults) {
    for (auto& [key, value] : store) {
        auto section = defaults.find(key);
        if (section == defaults.end() || section->second.AsMap() == nullptr) continue;
        if (value.IsNull()) {
            value = section->second;
        } else if (Value::Map* fields = value.AsMap()) {
            restoreEmptySections(*fields, *section->second.AsMap());
        }
    }
}

// A section (or a group) that the file writes as one value ("storage: 10.0.0.5:6379") fails by
// itself; laid under variables that set some of its settings (the unit's STORAGE_JOURNAL), it
// would be replaced by them without a word, and the daemon would go to the defaults' store.
// Each such place is a failure instead, as it would be without the variables.
void refuseSectionsWrittenAsOneValue(const Value::Map& store, const Value::Map& environment,
                                     const Value::Map& defaults, const std::string& prefix,
                                     const VariableNames& variables,
                                     std::vector<std::string>& failures) {
    for (const auto& [key, value] : environment) {
        auto held = store.find(key);
        auto section = defaults.find(key);
        if (value.AsMap() == nullptr || held == store.end() || section == defaults.end() ||
            section->second.AsMap() == nullptr) {
            continue;
        }
        const std::string full = prefix + key;
        if (const Value::Map* fields = held->second.AsMap()) {
            refuseSectionsWrittenAsOneValue(*fields, *value.AsMap(), *section->second.AsMap(),
                                            full + ".", variables, failures);
        } else if (!held->second.IsNull()) {
            failures.push_back("'" + full + "' expected a mapping, got " + held->second.KindName() +
                               " (written as one value in the file; set below it by the "
                               "environment: " +
                               variablesBelow(variables, full) + ")");
        }
    }
}

std::string failureReport(std::vector<std::string> failures) {
    std::sort(failures.begin(), failures.end());
    std::string report = std::to_string(failures.size()) + " error(s) decoding:\n";
    for (const std::string& failure : failures) report += "\n* " + failure;
    return report;
}

}  // namespace

Config Defaults() {
    Config defaults;
    defaults.Wireguard = std::make_shared<const delivery::wireguard::Config>(
        delivery::wireguard::Config{.Interface = "wg0", .AllowedIPs = {"ipv4"}});
    defaults.Trojan = std::make_shared<const delivery::trojan::Config>(
        delivery::trojan::Config{.Endpoint = "127.0.0.1:1010"});
    defaults.VLess = std::make_shared<const delivery::vless::Config>(delivery::vless::Config{
        .Flow = "xtls-rprx-direct",
        .Inbound = "vless-inbound",
        .Endpoint = "0.0.0.0:1111",
        .Identifier = "nuvlat",
        .Encryption = "none",
        .Counters = "reset",
        .Node = "",
        .Timeout = "30s",
    });
    defaults.Storage = std::make_shared<const storage::Config>(storage::Config{
        .Endpoint = ":6379", .Password = "", .Proxy = "127.0.0.1:1080", .Journal = ""});
    defaults.Logger = std::make_shared<const logger::Config>(
        logger::Config{.Encode = "console", .Level = "debug", .Debug = true});
    defaults.Metrics = std::make_shared<const telemetry::Config>(telemetry::Config{.Listen = ""});
    defaults.Cycle = "5m";
    return defaults;
}

Result<std::shared_ptr<const Config>> BuildConfig(const std::optional<Value::Map>& file,
                                                  std::span<const std::string_view> environment) {
    const Config defaults = Defaults();

    Value::Map store;
    {
        Config copy = defaults;
        MappingWriter writer(store);
        VisitRoot(copy, defaults, writer);
    }
    const Value::Map environmentLayer = EnvironmentMapping(environment);
    const VariableNames variables = EnvironmentVariableNames(environment);
    std::vector<std::string> failures;
    if (file) {
        const Value::Map defaultStore = store;
        Merge(store, *file);
        restoreEmptySections(store, defaultStore);
        refuseSectionsWrittenAsOneValue(store, environmentLayer, defaultStore, "", variables,
                                        failures);
    }
    Merge(store, environmentLayer);

    auto root = std::make_shared<Config>();
    Decoder decoder(store, "", variables, failures);
    VisitRoot(*root, defaults, decoder);
    if (!failures.empty()) return Fail(failureReport(std::move(failures)));
    return root;
}

Result<std::shared_ptr<const Config>> LoadConfig(const std::string& filePath,
                                                 std::span<const std::string_view> environment) {
    const std::optional<Value::Map> file = LoadYamlFile(filePath);
    SKERRO_ASSIGN_OR_RETURN(std::shared_ptr<const Config> built, BuildConfig(file, environment));
    if (!file) return built;
    auto named = std::make_shared<Config>(*built);
    named->File = filePath;
    return named;
}

Result<std::shared_ptr<const Config>> NewConfig() {
    auto config = LoadConfig(std::string(kConfigPath), ProcessEnvironment());
    if (!config) return Fail("error unmarshalling config: " + config.error().message);
    return config;
}

}  // namespace skerro::config
