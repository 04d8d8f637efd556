// The example files that the package ships agree with the daemon's settings, and the variables
// that systemd gives a service leave the configuration alone.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/env_layer.h"
#include "config/settings.h"
#include "config/yaml_layer.h"

namespace skerro::config {
namespace {

using Flat = std::map<std::string, Value>;

// Every setting of a record under its full key, with the value the defaults layer would give.
class Flattener {
public:
    Flattener(Flat& out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}

    void Text(const char* key, std::string& value) { out_[prefix_ + key] = value; }
    void Bool(const char* key, bool& value) { out_[prefix_ + key] = value; }
    void TextList(const char* key, std::vector<std::string>& value) {
        out_[prefix_ + key] = Value::List(value.begin(), value.end());
    }
    template <typename Record>
    void Group(const char* key, Record& group) {
        Flattener inner(out_, prefix_ + key + ".");
        VisitSettings(group, inner);
    }
    template <typename Record>
    void Section(const char* key, std::shared_ptr<const Record>& section, const Record&) {
        Record copy = *section;
        Group(key, copy);
    }

private:
    Flat& out_;
    std::string prefix_;
};

Flat flatten(const Config& config) {
    Flat flat;
    Config copy = config;
    Flattener flattener(flat, "");
    VisitRoot(copy, Defaults(), flattener);
    return flat;
}

// The leaves of a nested mapping under their full keys.
void flattenMapping(const Value::Map& map, const std::string& prefix, Flat& out) {
    for (const auto& [key, value] : map) {
        if (const Value::Map* inner = value.AsMap()) {
            flattenMapping(*inner, prefix + key + ".", out);
        } else {
            out[prefix + key] = value;
        }
    }
}

std::string readExample(const std::string& name) {
    std::ifstream file(std::string(SKERRO_PACKAGING_DIR) + "/" + name);
    EXPECT_TRUE(file) << name;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) out.push_back(line);
    return out;
}

TEST(ExampleFilesTest, ConfigurationExampleListsEverySettingAtItsDefault) {
    std::optional<Value::Map> file = ParseYamlMapping(readExample("config.example.yaml"));
    ASSERT_TRUE(file.has_value()) << "config.example.yaml is no YAML mapping";

    Flat listed;
    flattenMapping(*file, "", listed);
    EXPECT_EQ(listed, flatten(Defaults())) << "every setting, no other key, each at its default";

    auto loaded = BuildConfig(file, {});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(flatten(**loaded), flatten(Defaults()));
}

// The example of /etc/default/skerro sets nothing until a line is un-commented; each commented
// NAME=value line names a setting at its default, and every setting a variable can reach is there.
TEST(ExampleFilesTest, EnvironmentExampleNamesEveryReachableSettingAtItsDefault) {
    const std::regex assignment("^(#?)([A-Za-z_][A-Za-z0-9_]*)=(.*)$");
    std::vector<std::string> entries;
    for (const std::string& line : lines(readExample("environment.example"))) {
        std::smatch match;
        if (!std::regex_match(line, match, assignment)) continue;
        EXPECT_EQ(match[1], "#") << "sets a variable: " << line;
        entries.push_back(std::string(match[2]) + "=" + std::string(match[3]));
    }
    std::vector<std::string_view> environment(entries.begin(), entries.end());

    const Flat defaults = flatten(Defaults());
    Flat named;
    flattenMapping(EnvironmentMapping(environment), "", named);
    for (const auto& [key, value] : defaults) {
        // A key whose own name holds "_" cannot be reached: "_" in a name becomes ".".
        const bool reachable = key.find('_') == std::string::npos;
        EXPECT_EQ(named.contains(key), reachable) << key;
    }
    for (const auto& [key, value] : named) EXPECT_TRUE(defaults.contains(key)) << key;

    auto loaded = BuildConfig(std::nullopt, environment);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(flatten(**loaded), defaults);
}

// What systemd puts into a service's environment (systemd.exec, "Environment variables in
// spawned processes"), with DynamicUser= and without a terminal.
TEST(ExampleFilesTest, VariablesThatSystemdSetsChangeNoSetting) {
    const std::vector<std::string_view> environment = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG=C.UTF-8",
        "USER=skerro",
        "LOGNAME=skerro",
        "HOME=/",
        "SHELL=/usr/sbin/nologin",
        "INVOCATION_ID=0f1e2d3c4b5a69788796a5b4c3d2e1f0",
        "JOURNAL_STREAM=8:123456",
        "SYSTEMD_EXEC_PID=4242",
        "MAINPID=4242",
        "NOTIFY_SOCKET=/run/systemd/notify",
        "WATCHDOG_PID=4242",
        "WATCHDOG_USEC=30000000",
        "LISTEN_PID=4242",
        "LISTEN_FDS=1",
        "LISTEN_FDNAMES=skerro.socket",
        "RUNTIME_DIRECTORY=/run/skerro",
        "STATE_DIRECTORY=/var/lib/skerro",
        "CACHE_DIRECTORY=/var/cache/skerro",
        "LOGS_DIRECTORY=/var/log/skerro",
        "CONFIGURATION_DIRECTORY=/etc/skerro",
        "CREDENTIALS_DIRECTORY=/run/credentials/skerro.service",
        "LOG_NAMESPACE=skerro",
        "PIDFILE=/run/skerro.pid",
        "MONITOR_UNIT=other.service",
        "TRIGGER_UNIT=skerro.timer",
        "TERM=linux",
    };
    auto loaded = BuildConfig(std::nullopt, environment);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(flatten(**loaded), flatten(Defaults()));
}

}  // namespace
}  // namespace skerro::config
