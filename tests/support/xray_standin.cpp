#include "tests/support/xray_standin.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/free_port.h"
#include "tests/support/processor_time.h"
#include "tools/xray-standin/call_hold.h"
#include "tools/xray-standin/control_client.h"

namespace skerro::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
// launch() waits for this text and readyPort() searches for it again, so it must match what the
// program prints.
constexpr std::string_view kReadyLine = "listening on ";

// Moves the value out of a result that succeeded; a failed one becomes an exception whose text
// starts with the name of the call, as in "Calls: " and then the error's message.
template <typename T>
T valueOrThrow(Result<T> result, const std::string& what) {
    if (!result) throw std::runtime_error(what + ": " + result.error().message);
    return std::move(*result);
}

void doneOrThrow(const Status& status, const std::string& what) {
    if (!status) throw std::runtime_error(what + ": " + status.error().message);
}

// An answer without a value (T is void) is only checked for an error: the return is compiled for
// the other types alone.
template <typename T>
T answerOrThrow(standin::Answer<T> answer, const std::string& what) {
    if (!answer) throw std::runtime_error(what + ": " + answer.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*answer);
}

std::map<std::string, std::int64_t> byName(std::vector<standin::NamedCounter> counters) {
    std::map<std::string, std::int64_t> values;
    for (standin::NamedCounter& counter : counters) {
        // emplace keeps the value already there, so if a name came twice the first one would
        // stand.
        values.emplace(std::move(counter.name), counter.value);
    }
    return values;
}

// Whether every thread of the process is stopped by a signal: SIGSTOP reaches each thread on its
// own, and one may still answer a call meanwhile.
bool everyThreadStopped(pid_t pid) {
    // Linux lists one directory here for each thread of the process.
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream file(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The state follows the command name, which ends with the last ')'.
        std::size_t name = stat.rfind(')');
        // The text reads "PID (NAME) STATE ...", so the state letter stands two places after the
        // last ')'. In "42 (a) b) T 1" the search from the end skips the ')' inside the name and
        // finds T, stopped by a signal. A file that could not be read gives an empty string and
        // counts as not stopped, so Pause() looks again.
        if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'T') {
            return false;
        }
    }
    return true;
}

// The port in the program's ready line "listening on HOST:PORT".
int readyPort(const std::string& output) {
    std::size_t line = output.find(kReadyLine);
    std::size_t end = output.find('\n', line);
    std::size_t colon = output.rfind(':', end);
    return std::stoi(output.substr(colon + 1, end - colon - 1));
}

}  // namespace

XrayStandin::XrayStandin(std::vector<std::string> inbounds, StatsServing stats)
    : ProxyStandin(std::move(inbounds)), stats_(stats) {
    // Port 0 lets the program bind a free port itself, so no other process can take it between
    // choosing and binding; restarts then reuse that port.
    launch(0);
}

// Defined here, where ControlClient is a complete type: the header only declares it, and
// unique_ptr needs the full type to delete it.
XrayStandin::~XrayStandin() = default;

std::string XrayStandin::Address() const { return LoopbackAddress(port_); }

// The child stays in a local variable until its port is known. If the start fails before that, the
// exception destroys the local and process_ is left as it was, so after a failed Start() the
// object still counts as stopped.
void XrayStandin::launch(int port) {
    std::vector<std::string> argv = {SKERRO_XRAY_STANDIN, "--listen", LoopbackAddress(port)};
    for (const std::string& tag : Inbounds()) {
        argv.push_back("--inbound");
        argv.push_back(tag);
    }
    if (stats_ == StatsServing::kAbsent) argv.push_back("--without-stats");
    auto process = std::make_unique<ChildProcess>(
        ChildProcess::Options{.argv = argv, .environment = EnvironmentWith({})});
    // Wait in short steps so that a program that fails at once (a busy port) is noticed at once.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!process->WaitForOutput(kReadyLine, std::chrono::milliseconds(20))) {
        if (process->WaitForExit(std::chrono::milliseconds(0)) ||
            std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("the proxy API stand-in did not start: " + process->Output() +
                                     process->ErrorOutput());
        }
    }
    // The prefix can arrive before the rest of its line; readyPort() needs the newline to know
    // that the port is complete.
    process->WaitForOutput("\n", kStartTimeout);
    // With port 0 this is the first time the real port is known; on a restart it is the port asked
    // for.
    port_ = readyPort(process->Output());
    process_ = std::move(process);
    // A new channel for each run: the old one may wait out a reconnection back-off.
    control_ = std::make_unique<standin::ControlClient>(Address());
}

// Can be called when the program is stopped already. The port is kept in port_ for the next
// Start().
void XrayStandin::Stop() {
    control_.reset();
    // SIGKILL also ends a program that Pause() has stopped, with no Resume() before it.
    if (process_) process_->Signal(SIGKILL);
    process_.reset();  // waits for the process to end
}

// Stop() returns after the old process has ended, so that process no longer holds the port when
// the new one binds it.
void XrayStandin::Start() {
    Stop();
    launch(port_);
}

// Sending the signal does not wait for it to take effect, so the threads are polled every
// millisecond, for ten seconds at most. Without the wait, a call made right after Pause() could
// still be answered.
void XrayStandin::Pause() {
    process().Signal(SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!everyThreadStopped(process().Pid())) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("the proxy API stand-in did not stop on SIGSTOP");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void XrayStandin::Resume() { process().Signal(SIGCONT); }

// Gives an empty string while the program is stopped, where ProcessorSeconds() throws.
std::string XrayStandin::Output() const { return process_ ? process_->Output() : std::string(); }

double XrayStandin::ProcessorSeconds() const { return ProcessorTime(process().Pid()).Seconds(); }

// Const, so that readers such as Calls() can use it; the constness of the unique_ptr does not
// extend to the client it points to.
standin::ControlClient& XrayStandin::control() const {
    if (!control_) throw std::runtime_error("the proxy API stand-in is stopped");
    return *control_;
}

ChildProcess& XrayStandin::process() const {
    if (!process_) throw std::runtime_error("the proxy API stand-in is stopped");
    return *process_;
}

void XrayStandin::AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                             std::optional<std::int64_t> downlink) {
    doneOrThrow(control().AddTraffic(email, uplink, downlink), "AddTraffic " + email);
}

std::vector<InboundUser> XrayStandin::usersOf(const std::string& tag) const {
    return valueOrThrow(control().Users(tag), "Users");
}

std::vector<RecordedCall> XrayStandin::Calls() const {
    return valueOrThrow(control().Calls(), "Calls");
}

void XrayStandin::ClearCalls() { doneOrThrow(control().ClearCalls(), "ClearCalls"); }

void XrayStandin::forget(const std::string& tag, const std::string& email) {
    doneOrThrow(control().Forget(tag, email), "Forget " + email);
}

// Only a counter that is not found becomes nullopt. Other errors throw, so a broken control
// connection is not mistaken for a missing counter.
std::optional<std::int64_t> XrayStandin::Counter(const std::string& name) const {
    Result<std::int64_t> value = control().Counter(name);
    if (!value && value.error().code == ErrorCode::kNotFound) return std::nullopt;
    return valueOrThrow(std::move(value), "Counter " + name);
}

// Asks the running program to do it, unlike Stop() and Start(): process_, port_ and the control
// client stay the same, and a stopped program makes this throw.
void XrayStandin::Restart() { doneOrThrow(control().Restart(), "Restart"); }

void XrayStandin::RestartAfterNextSysStats() {
    doneOrThrow(control().RestartAfterNextSysStats(), "RestartAfterNextSysStats");
}

std::map<std::string, std::int64_t> XrayStandin::ReadWithReset(const std::string& pattern) {
    return byName(valueOrThrow(control().ReadWithReset(pattern), "ReadWithReset " + pattern));
}

void XrayStandin::FailAdds(int count, standin::Code code, const std::string& message) {
    doneOrThrow(control().FailAdds(count, code, message), "FailAdds");
}

void XrayStandin::holdStats(std::optional<std::chrono::milliseconds> each) {
    doneOrThrow(control().HoldStats(each), "HoldStats");
}

void XrayStandin::ReleaseStats() { doneOrThrow(control().ReleaseStats(), "ReleaseStats"); }

// The inbounds are copied into the base class, not moved as in XrayStandin, because the server
// options read them afterwards. A server that cannot be made throws from the initializer, so no
// object exists without one.
InProcessXrayStandin::InProcessXrayStandin(std::vector<std::string> inbounds, StatsServing stats)
    : ProxyStandin(inbounds),
      server_(valueOrThrow(
          standin::NewServer(standin::ServerOptions{
              .listen = "127.0.0.1:0", .inbounds = inbounds, .log = {}, .stats = stats}),
          "the in-process proxy API stand-in")) {}

InProcessXrayStandin::~InProcessXrayStandin() = default;

// The server was asked to listen on port 0, so the port really bound has to come from the server
// itself.
int InProcessXrayStandin::Port() const { return server_->Port(); }

std::string InProcessXrayStandin::Address() const { return server_->Address(); }

void InProcessXrayStandin::AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                                      std::optional<std::int64_t> downlink) {
    answerOrThrow(server_->GetState().AddTraffic(email, uplink, downlink), "AddTraffic " + email);
}

std::vector<InboundUser> InProcessXrayStandin::usersOf(const std::string& tag) const {
    return answerOrThrow(server_->GetState().Users(tag), "Users");
}

std::vector<RecordedCall> InProcessXrayStandin::Calls() const {
    // A plain call on the state in this process: there is no control connection that could fail,
    // hence no check of a status.
    return server_->GetState().Calls();
}

void InProcessXrayStandin::ClearCalls() { server_->GetState().ClearCalls(); }

void InProcessXrayStandin::forget(const std::string& tag, const std::string& email) {
    answerOrThrow(server_->GetState().RemoveUser(tag, email), "Forget " + email);
}

std::optional<std::int64_t> InProcessXrayStandin::Counter(const std::string& name) const {
    standin::Answer<std::int64_t> value = server_->GetState().ReadCounter(name, false);
    if (!value) return std::nullopt;
    return *value;
}

void InProcessXrayStandin::Restart() { server_->GetState().Restart(); }

void InProcessXrayStandin::RestartAfterNextSysStats() {
    server_->GetState().RestartAfterNextSysStats();
}

std::map<std::string, std::int64_t> InProcessXrayStandin::ReadWithReset(
    const std::string& pattern) {
    return byName(server_->GetState().QueryCounters(pattern, true));
}

void InProcessXrayStandin::FailAdds(int count, standin::Code code, const std::string& message) {
    // Both checks come before the state is touched, so a rejected call changes nothing. A count of
    // 0 passes; -1 throws.
    if (count < 0) throw std::runtime_error("FailAdds: a negative count");
    if (!standin::IsErrorCode(static_cast<int>(code))) {
        throw std::runtime_error("FailAdds: not an error code: " +
                                 std::to_string(static_cast<int>(code)));
    }
    server_->GetState().FailAdds(count, standin::Refusal{code, message});
}

// The hold belongs to the server, not to its state, and ReleaseStats() releases the same object.
void InProcessXrayStandin::holdStats(std::optional<std::chrono::milliseconds> each) {
    server_->StatsHold().Hold(each);
}

void InProcessXrayStandin::ReleaseStats() { server_->StatsHold().Release(); }

}  // namespace skerro::testing
