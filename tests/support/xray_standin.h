#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tools/xray-standin/state.h"

namespace skerro::standin {
class ControlClient;
class Server;

// Readable values in test failures.
void PrintTo(const InboundUser& user, std::ostream* out);
void PrintTo(const RecordedCall& call, std::ostream* out);
}  // namespace skerro::standin

namespace skerro::testing {

using standin::DownlinkCounter;
using standin::InboundUser;
using standin::RecordedCall;
using standin::UplinkCounter;

// The stand-in program of the proxy API (skerro-xray-standin), run as a child process on a free
// loopback port, with its control service wrapped in plain methods. The control methods throw
// std::runtime_error when the stand-in refuses or cannot be reached.
//
//     XrayStandin xray;                          // one inbound, "vless-inbound"
//     ... point the daemon at xray.Address() ...
//     xray.AddTraffic("uuid@nuvlat", 1048576, 0);
//     EXPECT_EQ(xray.Users().size(), 1u);
//     xray.Stop(); ... xray.Start();             // the same port, an empty state
class XrayStandin {
public:
    // Starts the program with these inbounds and waits until it listens; throws
    // std::runtime_error when it does not come up.
    explicit XrayStandin(std::vector<std::string> inbounds = {"vless-inbound"});
    ~XrayStandin();
    XrayStandin(const XrayStandin&) = delete;
    XrayStandin& operator=(const XrayStandin&) = delete;

    int Port() const { return port_; }
    std::string Address() const;  // "127.0.0.1:PORT"

    // Kills the program at once, as a crash would; what it held is lost.
    void Stop();
    // Starts it again on the same port, with the inbounds empty and no counters or calls.
    void Start();
    bool Running() const { return process_ != nullptr; }
    // What the running program has logged so far, one line per call.
    std::string Output() const;

    // Adds bytes to a user's traffic counters, creating them; nullopt leaves that counter alone.
    void AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                    std::optional<std::int64_t> downlink);
    // The users of an inbound (by default the first one), ordered by e-mail.
    std::vector<InboundUser> Users(const std::string& inbound = "") const;
    // The e-mails of the first inbound's users, ordered.
    std::vector<std::string> Emails() const;
    // The AlterInbound and GetStats calls received, in order, with their raw request bytes.
    std::vector<RecordedCall> Calls() const;
    void ClearCalls();
    // Takes a user out of an inbound (by default the first one), as if the proxy had lost it.
    void Forget(const std::string& email, const std::string& inbound = "");
    // A counter's value without resetting it; nullopt when it does not exist.
    std::optional<std::int64_t> Counter(const std::string& name) const;

private:
    void launch(int port);
    // The control client of the running program; throws when it is stopped.
    standin::ControlClient& control() const;
    const std::string& inboundOr(const std::string& inbound) const;

    std::vector<std::string> inbounds_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<standin::ControlClient> control_;
};

// The same stand-in served inside the test process on a free loopback port, for tests that do
// not need to stop it. Its methods match XrayStandin's and throw in the same cases.
class InProcessXrayStandin {
public:
    // Throws std::runtime_error when it cannot listen.
    explicit InProcessXrayStandin(std::vector<std::string> inbounds = {"vless-inbound"});
    ~InProcessXrayStandin();
    InProcessXrayStandin(const InProcessXrayStandin&) = delete;
    InProcessXrayStandin& operator=(const InProcessXrayStandin&) = delete;

    int Port() const;
    std::string Address() const;  // "127.0.0.1:PORT"

    void AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                    std::optional<std::int64_t> downlink);
    std::vector<InboundUser> Users(const std::string& inbound = "") const;
    std::vector<RecordedCall> Calls() const;
    void ClearCalls();
    void Forget(const std::string& email, const std::string& inbound = "");
    std::optional<std::int64_t> Counter(const std::string& name) const;

private:
    const std::string& inboundOr(const std::string& inbound) const;

    std::vector<std::string> inbounds_;
    std::unique_ptr<standin::Server> server_;
};

}  // namespace skerro::testing
