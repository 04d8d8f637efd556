#include "tests/support/xray_standin.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/free_port.h"
#include "tools/xray-standin/control_client.h"
#include "tools/xray-standin/server.h"

namespace skerro::standin {

void PrintTo(const InboundUser& user, std::ostream* out) {
    *out << "{email=" << user.email << " level=" << user.level << " id=" << user.id
         << " flow=" << user.flow << " encryption=" << user.encryption << "}";
}

void PrintTo(const RecordedCall& call, std::ostream* out) {
    *out << "{" << call.method << " " << call.request.size() << " bytes, code " << call.code << " "
         << call.message << "}";
}

}  // namespace skerro::standin

namespace skerro::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr std::string_view kReadyLine = "listening on ";

template <typename T>
T valueOrThrow(Result<T> result, const std::string& what) {
    if (!result) throw std::runtime_error(what + ": " + result.error().message);
    return std::move(*result);
}

void doneOrThrow(const Status& status, const std::string& what) {
    if (!status) throw std::runtime_error(what + ": " + status.error().message);
}

template <typename T>
T answerOrThrow(standin::Answer<T> answer, const std::string& what) {
    if (!answer) throw std::runtime_error(what + ": " + answer.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*answer);
}

// The port in the program's ready line "listening on HOST:PORT".
int readyPort(const std::string& output) {
    std::size_t line = output.find(kReadyLine);
    std::size_t end = output.find('\n', line);
    std::size_t colon = output.rfind(':', end);
    return std::stoi(output.substr(colon + 1, end - colon - 1));
}

}  // namespace

XrayStandin::XrayStandin(std::vector<std::string> inbounds) : inbounds_(std::move(inbounds)) {
    // Port 0 lets the program bind a free port itself, so no other process can take it between
    // choosing and binding; restarts then reuse that port.
    launch(0);
}

XrayStandin::~XrayStandin() = default;

std::string XrayStandin::Address() const { return LoopbackAddress(port_); }

void XrayStandin::launch(int port) {
    std::vector<std::string> argv = {SKERRO_XRAY_STANDIN, "--listen", LoopbackAddress(port)};
    for (const std::string& tag : inbounds_) {
        argv.push_back("--inbound");
        argv.push_back(tag);
    }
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
    process->WaitForOutput("\n", kStartTimeout);
    port_ = readyPort(process->Output());
    process_ = std::move(process);
    // A new channel for each run: the old one may wait out a reconnection back-off.
    control_ = std::make_unique<standin::ControlClient>(Address());
}

void XrayStandin::Stop() {
    control_.reset();
    if (process_) process_->Signal(SIGKILL);
    process_.reset();  // waits for the process to end
}

void XrayStandin::Start() {
    Stop();
    launch(port_);
}

std::string XrayStandin::Output() const { return process_ ? process_->Output() : std::string(); }

standin::ControlClient& XrayStandin::control() const {
    if (!control_) throw std::runtime_error("the proxy API stand-in is stopped");
    return *control_;
}

const std::string& XrayStandin::inboundOr(const std::string& inbound) const {
    return inbound.empty() ? inbounds_.at(0) : inbound;
}

void XrayStandin::AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                             std::optional<std::int64_t> downlink) {
    doneOrThrow(control().AddTraffic(email, uplink, downlink), "AddTraffic " + email);
}

std::vector<InboundUser> XrayStandin::Users(const std::string& inbound) const {
    return valueOrThrow(control().Users(inboundOr(inbound)), "Users");
}

std::vector<std::string> XrayStandin::Emails() const {
    std::vector<std::string> emails;
    for (const InboundUser& user : Users()) emails.push_back(user.email);
    return emails;
}

std::vector<RecordedCall> XrayStandin::Calls() const {
    return valueOrThrow(control().Calls(), "Calls");
}

void XrayStandin::ClearCalls() { doneOrThrow(control().ClearCalls(), "ClearCalls"); }

void XrayStandin::Forget(const std::string& email, const std::string& inbound) {
    doneOrThrow(control().Forget(inboundOr(inbound), email), "Forget " + email);
}

std::optional<std::int64_t> XrayStandin::Counter(const std::string& name) const {
    Result<std::int64_t> value = control().Counter(name);
    if (!value && value.error().code == ErrorCode::kNotFound) return std::nullopt;
    return valueOrThrow(std::move(value), "Counter " + name);
}

InProcessXrayStandin::InProcessXrayStandin(std::vector<std::string> inbounds)
    : inbounds_(inbounds),
      server_(
          valueOrThrow(standin::NewServer(standin::ServerOptions{
                           .listen = "127.0.0.1:0", .inbounds = std::move(inbounds), .log = {}}),
                       "the in-process proxy API stand-in")) {}

InProcessXrayStandin::~InProcessXrayStandin() = default;

int InProcessXrayStandin::Port() const { return server_->Port(); }

std::string InProcessXrayStandin::Address() const { return server_->Address(); }

const std::string& InProcessXrayStandin::inboundOr(const std::string& inbound) const {
    return inbound.empty() ? inbounds_.at(0) : inbound;
}

void InProcessXrayStandin::AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                                      std::optional<std::int64_t> downlink) {
    answerOrThrow(server_->GetState().AddTraffic(email, uplink, downlink), "AddTraffic " + email);
}

std::vector<InboundUser> InProcessXrayStandin::Users(const std::string& inbound) const {
    return answerOrThrow(server_->GetState().Users(inboundOr(inbound)), "Users");
}

std::vector<RecordedCall> InProcessXrayStandin::Calls() const {
    return server_->GetState().Calls();
}

void InProcessXrayStandin::ClearCalls() { server_->GetState().ClearCalls(); }

void InProcessXrayStandin::Forget(const std::string& email, const std::string& inbound) {
    answerOrThrow(server_->GetState().RemoveUser(inboundOr(inbound), email), "Forget " + email);
}

std::optional<std::int64_t> InProcessXrayStandin::Counter(const std::string& name) const {
    standin::Answer<std::int64_t> value = server_->GetState().ReadCounter(name, false);
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace skerro::testing
