#include "config/usage.h"

#include <algorithm>
#include <cctype>

#include "config/settings.h"

namespace skerro::config {
namespace {

constexpr const char* kIntroduction =
    "usage: skerro [--help | -h]\n"
    "\n"
    "Keeps the users of one VLESS inbound of a proxy in step with the user records in Redis,\n"
    "and charges their traffic to quota counters there, until SIGINT or SIGTERM. Other\n"
    "arguments are ignored. The settings are the built-in defaults, overridden by the YAML\n"
    "file /etc/skerro/config (skipped whole, without a word, when it cannot be read or parsed),\n"
    "overridden by the environment; at start the daemon logs the settings in force.\n"
    "\n"
    "setting, environment variable, built-in default:\n";

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

// One line per setting, as its key, the variable that reaches it and its default.
class UsageWriter {
public:
    explicit UsageWriter(std::string& out, std::string prefix = "")
        : out_(out), prefix_(std::move(prefix)) {}

    void Text(const char* key, std::string& value) { line(key, "\"" + value + "\""); }
    void Bool(const char* key, bool& value) { line(key, value ? "true" : "false"); }
    void TextList(const char* key, std::vector<std::string>& value) {
        std::string items;
        for (const std::string& item : value) {
            items += (items.empty() ? "\"" : ", \"") + item + "\"";
        }
        line(key, "[" + items + "]");
    }
    template <typename Record>
    void Group(const char* key, Record& group) {
        UsageWriter inner(out_, prefix_ + key + ".");
        VisitSettings(group, inner);
    }
    template <typename Record>
    void Section(const char* key, std::shared_ptr<const Record>& section, const Record&) {
        Record copy = *section;
        Group(key, copy);
    }

private:
    // A variable's name becomes its key with each "_" turned into ".": a key with "_" of its own
    // has no variable.
    void line(const char* key, const std::string& value) {
        const std::string full = prefix_ + key;
        std::string variable = "(file only)";
        if (full.find('_') == std::string::npos) {
            variable = full;
            std::ranges::replace(variable, '.', '_');
            std::ranges::transform(variable, variable.begin(),
                                   [](unsigned char c) { return std::toupper(c); });
        }
        out_ += "  " + padded(full, 33) + " " + padded(variable, 27) + " " + value + "\n";
    }

    std::string& out_;
    std::string prefix_;
};

}  // namespace

std::string Usage() {
    std::string usage = kIntroduction;
    const Config defaults = Defaults();
    Config copy = defaults;
    UsageWriter writer(usage);
    VisitRoot(copy, defaults, writer);
    usage +=
        "\nThe systemd unit sets VLESS_COUNTERS=cumulative, STORAGE_JOURNAL, LOGGER_DEBUG=false\n"
        "and LOGGER_LEVEL=info, and reads /etc/default/skerro. The operator's guide tells what\n"
        "each setting does: /usr/share/doc/skerro/operations.md (docs/operations.md in the\n"
        "source).\n";
    return usage;
}

}  // namespace skerro::config
