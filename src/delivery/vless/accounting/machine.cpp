#include "delivery/vless/accounting/machine.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace skerro::delivery::vless {
namespace {

std::string firstLineOf(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// When the process `pid` started, in clock ticks since the boot (field 22 of its stat); none
// when it cannot be read.
std::optional<unsigned long long> startOf(long pid) {
    const std::string stat = firstLineOf("/proc/" + std::to_string(pid) + "/stat");
    // The command name, in parentheses, may hold spaces: the fields count from its end.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int at = 3; at < 22; ++at) fields >> field;
    unsigned long long started = 0;
    if (!(fields >> started)) return std::nullopt;
    return started;
}

std::string randomRun() {
    unsigned char bytes[4] = {};
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
        // A run id tells two processes of one PID apart; the time does that as well.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        for (std::size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
    }
    char text[9];
    std::snprintf(text, sizeof(text), "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

}  // namespace

std::string BootId() { return firstLineOf("/proc/sys/kernel/random/boot_id"); }

std::chrono::milliseconds BootClock() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

std::string Instance::Text() const {
    return "host=" + host + " pid=" + std::to_string(pid) + " started=" + std::to_string(started) +
           " boot=" + boot + " pidns=" + pidNamespace + " run=" + run;
}

std::optional<Instance> Instance::Parse(std::string_view text) {
    Instance instance;
    bool sawPid = false;
    bool sawStarted = false;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(' '), text.size());
        const std::string_view pair = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = pair.substr(0, equals);
        const std::string_view value = pair.substr(equals + 1);
        const auto number = [&](auto& out) {
            return std::from_chars(value.data(), value.data() + value.size(), out).ec ==
                   std::errc();
        };
        if (name == "host") {
            instance.host = value;
        } else if (name == "boot") {
            instance.boot = value;
        } else if (name == "pidns") {
            instance.pidNamespace = value;
        } else if (name == "run") {
            instance.run = value;
        } else if (name == "pid") {
            sawPid = number(instance.pid);
        } else if (name == "started") {
            sawStarted = number(instance.started);
        }
    }
    if (!sawPid || !sawStarted) return std::nullopt;
    return instance;
}

bool Instance::EndedHere(const Instance& other) const {
    if (other.host != host || other.boot != boot || other.pidNamespace != pidNamespace ||
        boot.empty() || pidNamespace.empty()) {
        return false;
    }
    if (other.pid == pid && other.started == started) return false;  // this very process
    if (::kill(static_cast<pid_t>(other.pid), 0) != 0 && errno == ESRCH) return true;
    // A process of that PID runs: the same one only when it started when the other did. One
    // whose start cannot be read (another user's, hidden) is taken to be it.
    const std::optional<unsigned long long> start = startOf(other.pid);
    return start.has_value() && *start != other.started;
}

Instance ThisInstance() {
    Instance self;
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) self.host = host;
    self.boot = BootId();
    struct stat pidNamespace {};
    if (::stat("/proc/self/ns/pid", &pidNamespace) == 0) {
        self.pidNamespace = std::to_string(pidNamespace.st_ino);
    }
    self.pid = static_cast<long>(::getpid());
    self.started = startOf(self.pid).value_or(0);
    self.run = randomRun();
    return self;
}

}  // namespace skerro::delivery::vless
