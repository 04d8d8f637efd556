/*
 * Pins down what LoadConfig makes of its three layers: built-in defaults, a YAML file laid over
 * them, and environment entries laid over both. The tests write a file through the fixture, load
 * it with a list of NAME=value entries, and compare either the resulting Config or the error text.
 * The entries are handed in rather than taken from the process, so the variables of the shell that
 * runs the tests do not matter. A damaged file is skipped with success, while a readable value of
 * the wrong kind fails the load, and many tests turn on that difference. DatedLine, which puts a
 * date before a message, is checked at the end.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/dated_line.h"

namespace skerro::config {
namespace {

using ::testing::HasSubstr;

// A configuration file in a scratch directory, removed after the test.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps simultaneous runs apart and the test's name keeps the tests of one
        // run apart, so none finds another's file.
        directory_ = std::filesystem::temp_directory_path() /
                     ("skerro-config-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory_);
        // Only the path is chosen here. Until writeFile is called no file exists, and a test that
        // never calls it loads with the file absent.
        path_ = (directory_ / "config").string();
    }
    // Removes the tree whatever path_ has become, since one test puts a directory in the file's
    // place.
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Opening truncates, so a second call replaces the earlier contents. The temporary stream is
    // closed at the end of the statement, which puts the text on disk before the next load reads
    // it.
    void writeFile(const std::string& contents) { std::ofstream(path_) << contents; }

    // The entries are views, so the strings behind them must live until this returns. Tests that
    // build an entry at run time keep it in a named string for that reason.
    Result<std::shared_ptr<const Config>> load(std::vector<std::string_view> environment = {}) {
        return LoadConfig(path_, environment);
    }

    // For loads that must succeed. A failure is recorded with its message and null is returned, so
    // callers that dereference the result at once rely on success. The message is streamed only
    // when the check fails, so error() is not touched on a good result.
    std::shared_ptr<const Config> loadOk(std::vector<std::string_view> environment = {}) {
        auto config = load(std::move(environment));
        EXPECT_TRUE(config.has_value()) << config.error().message;
        return config.value_or(nullptr);
    }

    std::filesystem::path directory_;
    std::string path_;
};

// Shared by the tests in which the file or the entries must have no effect. Cycle is the telling
// field: the skipped files mostly try to set it to 1m, and it must still read 5m.
void expectDefaults(const Config& config) {
    EXPECT_EQ(config.Wireguard->Interface, "wg0");
    EXPECT_EQ(config.Wireguard->AllowedIPs, std::vector<std::string>{"ipv4"});
    EXPECT_EQ(config.Trojan->Endpoint, "127.0.0.1:1010");
    EXPECT_EQ(config.VLess->Flow, "xtls-rprx-direct");
    EXPECT_EQ(config.VLess->Inbound, "vless-inbound");
    EXPECT_EQ(config.VLess->Endpoint, "0.0.0.0:1111");
    EXPECT_EQ(config.VLess->Identifier, "nuvlat");
    EXPECT_EQ(config.VLess->Encryption, "none");
    EXPECT_EQ(config.Storage->Endpoint, ":6379");
    EXPECT_EQ(config.Storage->Password, "");
    EXPECT_EQ(config.Storage->Proxy, "127.0.0.1:1080");
    EXPECT_EQ(config.Logger->Encode, "console");
    EXPECT_EQ(config.Logger->Level, "debug");
    EXPECT_TRUE(config.Logger->Debug);
    EXPECT_EQ(config.Metrics->Listen, "");
    EXPECT_EQ(config.Cycle, "5m");
}

// The three variables become the keys path, home and term, which no setting reads, so an ordinary
// environment does not disturb the defaults.
TEST_F(ConfigTest, WithoutFileOrVariablesHoldsTheDefaults) {
    auto config = loadOk({"PATH=/usr/bin", "HOME=/root", "TERM=xterm"});
    expectDefaults(*config);
}

// A syntax error, a repeated key at any depth or a top level that is not a mapping drops the whole
// file, including the valid cycle: 1m in front of the damage. The load still succeeds. In the last
// case ~ and null are two spellings of one key, so it counts as a repetition.
TEST_F(ConfigTest, UnusableFilesContributeNothing) {
    // Each file would set cycle if it were taken at all.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"only comments", "# cycle: 1m\n# nothing else\n"},
        {"syntax error", "cycle: 1m\nstorage: [endpoint\n"},
        {"repeated key", "cycle: 1m\nstorage:\n  endpoint: a\n  endpoint: b\n"},
        {"repeated top-level key", "cycle: 1m\ncycle: 2m\n"},
        {"top level is a list", "- cycle: 1m\n"},
        {"top level is a scalar", "cycle\n"},
        {"repeated null key", "cycle: 1m\n~: a\nnull: b\n"},
    };
    for (const auto& [name, contents] : files) {
        SCOPED_TRACE(name);
        writeFile(contents);
        expectDefaults(*loadOk());
    }
    SCOPED_TRACE("a directory");
    // The loop left a regular file at path_, and a directory cannot be created under the same name
    // until it is gone.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    expectDefaults(*loadOk());
}

// The counterpart of the skipped files: here the YAML is well formed and only an entry is odd, so
// that entry is passed over and cycle still arrives as 1m.
TEST_F(ConfigTest, EntriesThatNoSettingReadsLeaveTheRestOfTheFile) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"null key", "cycle: 1m\n~: x\n"},
        {"collection key", "cycle: 1m\n[a, b]: c\n"},
        {"binary", "cycle: 1m\nextra: !!binary aGVsbG8=\n"},
        {"timestamp", "cycle: 1m\nvless:\n  since: !!timestamp 2001-12-14\n"},
        {"set", "cycle: 1m\nextra: !!set {a, b}\n"},
        {"ordered map", "cycle: 1m\nextra: !!omap [a: 1, b: 2]\n"},
    };
    for (const auto& [name, contents] : files) {
        SCOPED_TRACE(name);
        writeFile(contents);
        EXPECT_EQ(loadOk()->Cycle, "1m");
    }
    // When a setting does read a tagged scalar, it gets the text as written; the binary tag causes
    // no base64 decoding.
    writeFile("storage:\n  password: !!binary aGVsbG8=\n");
    EXPECT_EQ(loadOk()->Storage->Password, "aGVsbG8=");
}

// Nothing is written first, so path_ names no file. That is no error, and the environment is still
// laid over the defaults.
TEST_F(ConfigTest, AbsentFileLeavesDefaultsAndEnvironment) {
    auto config = loadOk({"CYCLE=10s"});
    EXPECT_EQ(config->Cycle, "10s");
    EXPECT_EQ(config->Storage->Endpoint, ":6379");
}

// A section is merged key by key: naming one key in the file must not blank its neighbours.
TEST_F(ConfigTest, PartialSectionKeepsTheOtherDefaults) {
    writeFile("storage:\n  endpoint: redis.internal:6380\n");
    auto config = loadOk();
    EXPECT_EQ(config->Storage->Endpoint, "redis.internal:6380");
    EXPECT_EQ(config->Storage->Password, "");
    EXPECT_EQ(config->Storage->Proxy, "127.0.0.1:1080");
    EXPECT_EQ(config->VLess->Inbound, "vless-inbound");
}

// A name is matched without regard to case, and its underscore separates the section from the key.
// The variable replaces only the key it names, so flow keeps the file's value.
TEST_F(ConfigTest, EnvironmentNamesInAnyCaseWinOverTheFile) {
    writeFile("vless:\n  inbound: from-file\n  flow: file-flow\n");
    for (std::string_view entry :
         {"VLESS_INBOUND=from-env", "vless_inbound=from-env", "Vless_Inbound=from-env"}) {
        SCOPED_TRACE(entry);
        auto config = loadOk({entry});
        EXPECT_EQ(config->VLess->Inbound, "from-env");
        EXPECT_EQ(config->VLess->Flow, "file-flow");
    }
}

// Both names fold to the key cycle, so position in the list decides, not which spelling is used.
TEST_F(ConfigTest, LaterEnvironmentEntryWins) {
    auto config = loadOk({"CYCLE=1m", "cycle=2m"});
    EXPECT_EQ(config->Cycle, "2m");
}

TEST_F(ConfigTest, EmptyProxyVariableMeansDirect) {
    auto config = loadOk({"STORAGE_PROXY="});
    EXPECT_EQ(config->Storage->Proxy, "");
}

TEST_F(ConfigTest, MetricsListenComesFromFileAndEnvironmentLikeTheOthers) {
    writeFile("metrics:\n  listen: 127.0.0.1:9100\n");
    EXPECT_EQ(loadOk()->Metrics->Listen, "127.0.0.1:9100");
    EXPECT_EQ(loadOk({"METRICS_LISTEN=10.0.0.5:9200"})->Metrics->Listen, "10.0.0.5:9200");
    // The empty variable also overrides a non-empty value from the file.
    EXPECT_EQ(loadOk({"Metrics_Listen="})->Metrics->Listen, "");

    // The message names the key by its dotted path and the kind of value found, so a section and a
    // setting inside it can be told apart.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"metrics: 9100\n", "'metrics' expected a mapping, got an integer"},
        {"metrics:\n  listen: [a, b]\n", "'metrics.listen' expected text, got a list"},
        {"metrics:\n  listen: {port: 1}\n", "'metrics.listen' expected text, got a mapping"},
    };
    for (const auto& [contents, failure] : failures) {
        SCOPED_TRACE(contents);
        writeFile(contents);
        auto config = load();
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().message, "1 error(s) decoding:\n\n* " + failure);
    }
    // With the last bad file gone, the failure below can come only from the variable. Its value is
    // reported as text, because environment values have no other type.
    std::filesystem::remove(path_);
    auto variable = load({"METRICS=on"});
    ASSERT_FALSE(variable.has_value());
    EXPECT_EQ(variable.error().message,
              "1 error(s) decoding:\n\n* 'metrics' expected a mapping, got text");
}

// Names are split at each underscore, so WIREGUARD_ALLOWED_IPS leads to wireguard, allowed, ips
// and never to the key allowed_ips. A setting with an underscore in its own name is therefore out
// of the environment's reach.
TEST_F(ConfigTest, AllowedIpsComeOnlyFromTheFile) {
    EXPECT_EQ(loadOk({"WIREGUARD_ALLOWED_IPS=a,b"})->Wireguard->AllowedIPs,
              std::vector<std::string>{"ipv4"});

    // Text is split at commas without trimming, hence the space kept before fd00::/8. Empty text,
    // an empty mapping and null all give an empty list, not a list holding one empty text. A lone
    // number gives one item, and true becomes 1 as it does in other text settings.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"allowed_ips: 10.0.0.0/8, fd00::/8", {"10.0.0.0/8", " fd00::/8"}},
        {"allowed_ips: ''", {}},
        {"allowed_ips: [a, 1, true, 2.5]", {"a", "1", "1", "2.5"}},
        {"allowed_ips: 7", {"7"}},
        {"allowed_ips: {}", {}},
        {"allowed_ips: ~", {}},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        writeFile("wireguard:\n  " + line + "\n");
        EXPECT_EQ(loadOk()->Wireguard->AllowedIPs, expected);
    }
}

TEST_F(ConfigTest, DebugTextsFromTheEnvironment) {
    // Empty text counts as false, so LOGGER_DEBUG= turns the default true off.
    for (std::string_view text : {"false", "0", "F", "f", "FALSE", "False", ""}) {
        SCOPED_TRACE(text);
        std::string entry = "LOGGER_DEBUG=" + std::string(text);
        EXPECT_FALSE(loadOk({entry})->Logger->Debug);
    }
    for (std::string_view text : {"true", "1", "T", "t", "TRUE", "True"}) {
        SCOPED_TRACE(text);
        std::string entry = "LOGGER_DEBUG=" + std::string(text);
        EXPECT_TRUE(loadOk({entry})->Logger->Debug);
    }
    // Only the listed spellings are taken: mixed case such as tRUE, a leading blank, and numbers
    // other than 0 and 1 are refused instead of guessed at.
    for (std::string_view text : {"yes", "on", "2", "tRUE", " true"}) {
        SCOPED_TRACE(text);
        std::string entry = "LOGGER_DEBUG=" + std::string(text);
        auto config = load({entry});
        ASSERT_FALSE(config.has_value());
        EXPECT_THAT(config.error().message, HasSubstr("* 'logger.debug' cannot parse"));
    }
}

TEST_F(ConfigTest, DebugFromFileTakesYamlBooleansAndNumbers) {
    // Typed YAML numbers follow a wider rule than texts: anything but zero is true, so 2.5 and -1
    // pass here although the text 2 fails from the environment. The quoted entries go through the
    // text rules. A null gives false, not the default true.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"false", false}, {"False", false}, {"0", false},  {"0.0", false},
        {"true", true},   {"TRUE", true},   {"2.5", true}, {"-1", true},
        {"'t'", true},    {"''", false},    {"~", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        writeFile("logger:\n  debug: " + text + "\n");
        EXPECT_EQ(loadOk()->Logger->Debug, expected);
    }
    // An unquoted yes is not taken as a boolean here, so the load fails where one might expect
    // true.
    writeFile("logger:\n  debug: yes\n");
    auto config = load();
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().message, HasSubstr("'logger.debug'"));
}

TEST_F(ConfigTest, ScalarsBecomeTextForTextSettings) {
    // Integers beyond 64 bits keep all their digits, and 0x10000000000000000 is 2 to the 64th,
    // written out in decimal. Floating values print their shortest digits without an exponent: the
    // double nearest 1e23 is exactly 99999999999999991611392, yet the text must be a 1 and 23
    // zeros. Cycle is stored as text and not parsed as a duration, which is why 90 and 1 load.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"90", "90"},
        {"1.5", "1.5"},
        {"1e21", "1000000000000000000000"},
        {"1e23", "100000000000000000000000"},
        {"12345678901234567890", "12345678901234567890"},
        {"-123456789012345678901234567890", "-123456789012345678901234567890"},
        {"0x10000000000000000", "18446744073709551616"},
        {"true", "1"},
        {"false", "0"},
        {"0x10", "16"},
        {"~", ""},
        {"", ""},
        {"'5m'", "5m"},
        {"-0.0001", "-0.0001"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        writeFile("cycle: " + text + "\n");
        EXPECT_EQ(loadOk()->Cycle, expected);
    }
}

TEST_F(ConfigTest, NullSettingIsEmptyAndNullSectionFallsBackToDefaults) {
    // Null means two things by level: on a setting it is an empty value that replaces the default,
    // on a whole section it is as if the section had not been written.
    writeFile("storage:\n  password: ~\n  proxy:\nlogger:\nvless: ~\n");
    auto config = loadOk();
    EXPECT_EQ(config->Storage->Proxy, "");
    EXPECT_EQ(config->Storage->Endpoint, ":6379");
    EXPECT_EQ(config->Logger->Encode, "console");
    EXPECT_TRUE(config->Logger->Debug);
    EXPECT_EQ(config->VLess->Inbound, "vless-inbound");
}

TEST_F(ConfigTest, NullSectionIsItsDefaultsBeforeTheEnvironment) {
    // As under the unit, which sets the journal: the other settings keep their defaults.
    writeFile("storage:\nlogger: ~\n");
    // The null section must become its defaults before the variables are laid over it. Otherwise
    // STORAGE_JOURNAL alone would make up the whole storage section and Proxy and Endpoint would
    // be lost.
    auto config = loadOk({"STORAGE_JOURNAL=/var/lib/skerro/usage.journal", "LOGGER_LEVEL=info"});
    EXPECT_EQ(config->Storage->Journal, "/var/lib/skerro/usage.journal");
    EXPECT_EQ(config->Storage->Proxy, "127.0.0.1:1080");
    EXPECT_EQ(config->Storage->Endpoint, ":6379");
    EXPECT_EQ(config->Logger->Level, "info");
    EXPECT_EQ(config->Logger->Encode, "console");
    EXPECT_TRUE(config->Logger->Debug);
    // A null setting beside a variable stays empty: only a whole section falls back.
    writeFile("storage:\n  proxy:\n");
    config = loadOk({"STORAGE_JOURNAL=/j"});
    EXPECT_EQ(config->Storage->Proxy, "");
    EXPECT_EQ(config->Storage->Endpoint, ":6379");
    // A null top-level setting is no section: it stays empty, and a variable below it fails.
    writeFile("cycle:\n");
    EXPECT_EQ(loadOk()->Cycle, "");
    // The variable puts a mapping where cycle expects text, so the null in the file does not save
    // the load.
    EXPECT_FALSE(load({"CYCLE_EXTRA=1"}).has_value());
}

TEST_F(ConfigTest, GroupsInASectionMergeKeyByKeyAndReachTheEnvironment) {
    writeFile(
        "storage:\n  sentinel:\n    addresses: [s1:26379, s2:26379]\n    master: main\n"
        "  tls:\n    enabled: true\n    ca: /etc/ca.pem\n");
    // Each further underscore goes one level deeper, so STORAGE_SENTINEL_PASSWORD reaches
    // storage.sentinel.password and joins the addresses and master from the file.
    auto config = loadOk({"STORAGE_SENTINEL_PASSWORD=sp", "STORAGE_TLS_HOST=redis.example"});
    const storage::Config& storage = *config->Storage;
    EXPECT_EQ(storage.Sentinel.Addresses, (std::vector<std::string>{"s1:26379", "s2:26379"}));
    EXPECT_EQ(storage.Sentinel.Master, "main");
    EXPECT_EQ(storage.Sentinel.Password, "sp");
    EXPECT_TRUE(storage.Tls.Enabled);
    EXPECT_EQ(storage.Tls.CA, "/etc/ca.pem");
    EXPECT_EQ(storage.Tls.Host, "redis.example");
    EXPECT_EQ(storage.Tls.Cert, "");

    // A list given as text is split at commas and replaces the file's list whole: a:1 and b:2 do
    // not join s1 and s2.
    auto fromText = loadOk({"STORAGE_SENTINEL_ADDRESSES=a:1,b:2", "STORAGE_TLS_ENABLED=false"});
    EXPECT_EQ(fromText->Storage->Sentinel.Addresses, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_FALSE(fromText->Storage->Tls.Enabled);

    // The fallback for null sections holds for groups inside a section too, so Master returns to
    // its default instead of becoming empty.
    writeFile("storage:\n  sentinel:\n  tls: ~\n");
    auto empty = loadOk();
    EXPECT_TRUE(empty->Storage->Sentinel.Addresses.empty());
    EXPECT_EQ(empty->Storage->Sentinel.Master, "mymaster");
    EXPECT_FALSE(empty->Storage->Tls.Enabled);

    // Here the variable names the group itself, not something below it, so the message ends
    // without a list of variables.
    auto plain = load({"STORAGE_TLS=on"});
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message,
              "1 error(s) decoding:\n\n* 'storage.tls' expected a mapping, got text");
}

// Unlike environment names, the file's keys are matched with their case: Storage and Endpoint are
// unknown keys. A dotted key is one odd name and no path to storage.endpoint. Entries without a
// name or without an equals sign are passed over.
TEST_F(ConfigTest, KeysThatMatchNoSettingAreIgnored) {
    writeFile(
        "unknown: 1\nstorage:\n  extra: 2\n  Endpoint: upper\nStorage:\n  endpoint: x\n"
        "storage.endpoint: dotted\n");
    expectDefaults(*loadOk({"SOMETHING_ELSE=1", "=novalue", "NOEQUALS"}));
}

TEST_F(ConfigTest, SectionGivenAPlainValueFails) {
    writeFile("storage: 5\n");
    auto fromFile = load();
    ASSERT_FALSE(fromFile.has_value());
    EXPECT_EQ(fromFile.error().message,
              "1 error(s) decoding:\n\n* 'storage' expected a mapping, got an integer");

    // Removed so that the second failure is the variable's alone; the same key now reports text
    // where the file's 5 was an integer.
    std::filesystem::remove(path_);
    auto fromEnvironment = load({"STORAGE=redis"});
    ASSERT_FALSE(fromEnvironment.has_value());
    EXPECT_EQ(fromEnvironment.error().message,
              "1 error(s) decoding:\n\n* 'storage' expected a mapping, got text");
}

TEST_F(ConfigTest, VariableRunningThroughASettingFailsNamingTheVariables) {
    // A setting gives one failure however many variables run through it. The names are sorted by
    // byte, so CYCLE_EXTRA comes before Cycle_More because an upper-case Y sorts below a
    // lower-case one.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
        {{"CYCLE_EXTRA=1"}, "'cycle' expected text, got a mapping (set by CYCLE_EXTRA)"},
        // Each variable by the name it was given, sorted.
        {{"Cycle_More=2", "CYCLE_EXTRA=1"},
         "'cycle' expected text, got a mapping (set by CYCLE_EXTRA, Cycle_More)"},
        {{"LOGGER_DEBUG_NOW=1"},
         "'logger.debug' expected a boolean, got a mapping (set by "
         "LOGGER_DEBUG_NOW)"},
        {{"STORAGE_SENTINEL_ADDRESSES_MORE=a:1"},
         "'storage.sentinel.addresses' expected a list of text, got a mapping (set by "
         "STORAGE_SENTINEL_ADDRESSES_MORE)"},
    };
    for (const auto& [environment, failure] : cases) {
        SCOPED_TRACE(failure);
        auto config = load(environment);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().message, "1 error(s) decoding:\n\n* " + failure);
        // Laid over a plain value of the file, the variable's mapping still fails.
        writeFile("cycle: 5m\nlogger:\n  debug: true\n");
        auto overFile = load(environment);
        ASSERT_FALSE(overFile.has_value());
        EXPECT_EQ(overFile.error().message, "1 error(s) decoding:\n\n* " + failure);
        // The next case begins with a load that needs the file absent again.
        std::filesystem::remove(path_);
    }

    // A mapping the file wrote itself names no variable.
    writeFile("cycle:\n  extra: 1\n");
    auto fromFile = load();
    ASSERT_FALSE(fromFile.has_value());
    EXPECT_EQ(fromFile.error().message,
              "1 error(s) decoding:\n\n* 'cycle' expected text, got a mapping");
}

// The file's one value would give way to the variables' mapping, and the daemon would dial the
// defaults' store: it fails as it does without the variables, and says why they do not help.
TEST_F(ConfigTest, SectionWrittenAsOneValueInTheFileFailsBesideVariablesBelowIt) {
    // The file's text, the entries laid over it, and the expected failure without the heading line
    // that the loop puts in front.
    struct Case {
        std::string file;
        std::vector<std::string_view> environment;
        std::string failure;
    };
    // The kind reported is that of the file's value, such as a boolean for tls: true, not the
    // mapping the variables would build. The rule works for a group inside a section as well as
    // for a section, and the variables are listed sorted.
    const Case cases[] = {
        {"storage: 10.0.0.5:6379\n",
         {"STORAGE_JOURNAL=/var/lib/skerro/usage.journal"},
         "'storage' expected a mapping, got text (written as one value in the file; set below it "
         "by the environment: STORAGE_JOURNAL)"},
        {"storage:\n  tls: true\n",
         {"STORAGE_TLS_HOST=redis.example", "STORAGE_TLS_CA=/ca.pem"},
         "'storage.tls' expected a mapping, got a boolean (written as one value in the file; set "
         "below it by the environment: STORAGE_TLS_CA, STORAGE_TLS_HOST)"},
        {"metrics: 9100\n",
         {"METRICS_LISTEN=127.0.0.1:9100"},
         "'metrics' expected a mapping, got an integer (written as one value in the file; set "
         "below it by the environment: METRICS_LISTEN)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(c.file);
        auto config = load(c.environment);
        ASSERT_FALSE(config.has_value());
        EXPECT_EQ(config.error().message, "1 error(s) decoding:\n\n* " + c.failure);
    }

    // A variable that replaces the whole section's value is the environment's own word.
    writeFile("storage: 10.0.0.5:6379\n");
    // Text replaces text here and no variable lies below the section, so the message has no
    // explanation in brackets.
    auto replaced = load({"STORAGE=x"});
    ASSERT_FALSE(replaced.has_value());
    EXPECT_EQ(replaced.error().message,
              "1 error(s) decoding:\n\n* 'storage' expected a mapping, got text");
    // A section written as a mapping takes the variables as before.
    writeFile("storage:\n  endpoint: 10.0.0.5:6379\n");
    auto merged = loadOk({"STORAGE_JOURNAL=/j"});
    EXPECT_EQ(merged->Storage->Endpoint, "10.0.0.5:6379");
    EXPECT_EQ(merged->Storage->Journal, "/j");
}

TEST_F(ConfigTest, PlainValueWinsOverVariablesBelowIt) {
    // Both orders are tried because the shorter name must win by its length and not by its place
    // in the list.
    for (auto order : {std::vector<std::string_view>{"CYCLE=1m", "CYCLE_EXTRA=1"},
                       std::vector<std::string_view>{"CYCLE_EXTRA=1", "CYCLE=1m"}}) {
        EXPECT_EQ(loadOk(order)->Cycle, "1m");
        // The same rule on a section: STORAGE=x discards STORAGE_ENDPOINT, which leaves text where
        // a mapping is needed, and the load fails.
        std::vector<std::string_view> storage = {"STORAGE_ENDPOINT=a:1", "STORAGE=x"};
        EXPECT_FALSE(load(storage).has_value());
    }
}

TEST_F(ConfigTest, ReportsEveryFailureSortedInOneMessage) {
    writeFile("wireguard:\n  allowed_ips:\n    - [nested]\nvless:\n  flow: [a]\n");
    // Decoding goes on after a failure, so one load reports the two faults of the file and the
    // four of the environment together, ordered by key and not by source.
    auto config = load({"LOGGER_DEBUG=yes", "CYCLE_EXTRA=1", "STORAGE=x", "TROJAN=1"});
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message,
              "6 error(s) decoding:\n"
              "\n"
              "* 'cycle' expected text, got a mapping (set by CYCLE_EXTRA)\n"
              "* 'logger.debug' cannot parse \"yes\" as a boolean\n"
              "* 'storage' expected a mapping, got text\n"
              "* 'trojan' expected a mapping, got text\n"
              "* 'vless.flow' expected text, got a list\n"
              "* 'wireguard.allowed_ips' item 0 expected text, got a list");
}

// Items are counted from zero, so the mapping in second place is item 1. The good item before it
// does not rescue the list.
TEST_F(ConfigTest, ListItemThatIsNotTextFailsNamingTheKey) {
    writeFile("wireguard:\n  allowed_ips:\n    - a\n    - {b: c}\n");
    auto config = load();
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().message,
                HasSubstr("* 'wireguard.allowed_ips' item 1 expected text, got a mapping"));
}

TEST_F(ConfigTest, LargeFileAndEnvironmentAreTakenWhole) {
    // Some three megabytes of settings nothing reads, with the real ones last.
    std::string contents;
    // The size of the text ends the loop, not the count; the numbered names keep the keys
    // distinct, since a repeated key would drop the whole file.
    for (int i = 0; contents.size() < 3'000'000; ++i) {
        contents += "unused_" + std::to_string(i) + ":\n  key: [a, b, {c: d}]\n";
    }
    contents += "cycle: 7m\n";
    writeFile(contents);
    std::vector<std::string> variables;
    for (int i = 0; i < 5000; ++i)
        variables.push_back("UNUSED_VARIABLE_" + std::to_string(i) + "=x");
    variables.push_back("STORAGE_ENDPOINT=db:1");
    // The views are taken only once the vector is complete. Growing it moves the strings, and
    // views taken earlier could be left dangling.
    std::vector<std::string_view> environment(variables.begin(), variables.end());

    auto config = loadOk(environment);
    EXPECT_EQ(config->Cycle, "7m");
    EXPECT_EQ(config->Storage->Endpoint, "db:1");

    // The same file broken at its very end is skipped whole.
    writeFile(contents + "storage: [\n");
    // The cycle: 7m stands before the damage and is still lost, so the default 5m returns: no part
    // of a broken file is used, however long it is.
    EXPECT_EQ(loadOk(environment)->Cycle, "5m");
}

TEST_F(ConfigTest, NamesTheFileOnlyWhereItWasRead) {
    EXPECT_EQ(loadOk()->File, "");  // absent
    const std::vector<std::pair<std::string, bool>> files = {
        {"cycle: 1m\n", true},
        {"", false},                                      // no mapping: skipped
        {"cycle: 1m\nstorage:\n\tendpoint: x\n", false},  // a tab: skipped whole
        {"cycle: 1m\ncycle: 2m\n", false},
    };
    // File tells whether the contents were used, not whether a file exists: a file that is skipped
    // leaves it as empty as an absent one does.
    for (const auto& [contents, read] : files) {
        SCOPED_TRACE(contents);
        writeFile(contents);
        EXPECT_EQ(loadOk()->File, read ? path_ : "");
    }
}

TEST(DatedLineTest, DatesOnlyTheFirstLineAndEndsWithALineFeed) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 86461 seconds are one day of 86400 and 61 more, which gives 2 January at 00:01:01 in the UTC
    // zone set above. The later lines of the message stay undated, and a line feed is added at the
    // end.
    EXPECT_EQ(DatedLine("error unmarshalling config: 2 error(s) decoding:\n\n* a\n* b", 86461),
              "1970/01/02 00:01:01 error unmarshalling config: 2 error(s) decoding:\n\n* a\n* b\n");
    // A message that already ends with a line feed does not get a second one.
    EXPECT_EQ(DatedLine("done\n", 0), "1970/01/01 00:00:00 done\n");
}

}  // namespace
}  // namespace skerro::config
