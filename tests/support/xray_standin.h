#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/proxy_standin.h"
#include "tools/xray-standin/server.h"

namespace skerro::standin {
class ControlClient;
}  // namespace skerro::standin

namespace skerro::testing {

using standin::StatsServing;

// The stand-in program of the proxy API (skerro-xray-standin), run as a child process on a free
// loopback port, with its control service wrapped in plain methods.
//
//     XrayStandin xray;                          // one inbound, "vless-inbound"
//     ... point the daemon at xray.Address() ...
//     xray.AddTraffic("uuid@nuvlat", 1048576, 0);
//     EXPECT_EQ(xray.Users().size(), 1u);
//     xray.Stop(); ... xray.Start();             // the same port, an empty state
class XrayStandin final : public ProxyStandin {
public:
    // Starts the program with these inbounds, with or without the stats service, and waits until
    // it listens; throws std::runtime_error when it does not come up.
    explicit XrayStandin(std::vector<std::string> inbounds = {"vless-inbound"},
                         StatsServing stats = StatsServing::kServed);
    ~XrayStandin() override;

    int Port() const override { return port_; }
    std::string Address() const override;

    // Kills the program at once, as a crash would; what it held is lost.
    void Stop();
    // Starts it again on the same port, with the inbounds empty and no counters or calls.
    void Start();
    bool Running() const { return process_ != nullptr; }
    // Stops the program (SIGSTOP) until Resume, as a proxy that hangs whole: neither its API nor
    // its control service answers meanwhile, so the control methods fail after their timeout.
    // Returns once every thread of it has stopped.
    void Pause();
    void Resume();
    // What the running program has logged so far, one line per call.
    std::string Output() const;
    // The processor time (user and system, in seconds) the running program has used so far.
    double ProcessorSeconds() const;

    void AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                    std::optional<std::int64_t> downlink) override;
    std::vector<RecordedCall> Calls() const override;
    void ClearCalls() override;
    std::optional<std::int64_t> Counter(const std::string& name) const override;
    void Restart() override;
    void RestartAfterNextSysStats() override;
    std::map<std::string, std::int64_t> ReadWithReset(const std::string& pattern) override;
    void FailAdds(int count, standin::Code code, const std::string& message) override;
    void ReleaseStats() override;

protected:
    std::vector<InboundUser> usersOf(const std::string& tag) const override;
    void forget(const std::string& tag, const std::string& email) override;
    void holdStats(std::optional<std::chrono::milliseconds> each) override;

private:
    void launch(int port);
    // The control client of the running program; throws when it is stopped.
    standin::ControlClient& control() const;
    // The running program; throws when it is stopped.
    ChildProcess& process() const;

    const StatsServing stats_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<standin::ControlClient> control_;
};

// The same stand-in served inside the test process on a free loopback port, for tests that do
// not need to stop it.
class InProcessXrayStandin final : public ProxyStandin {
public:
    // Throws std::runtime_error when it cannot listen.
    explicit InProcessXrayStandin(std::vector<std::string> inbounds = {"vless-inbound"},
                                  StatsServing stats = StatsServing::kServed);
    ~InProcessXrayStandin() override;

    int Port() const override;
    std::string Address() const override;

    void AddTraffic(const std::string& email, std::optional<std::int64_t> uplink,
                    std::optional<std::int64_t> downlink) override;
    std::vector<RecordedCall> Calls() const override;
    void ClearCalls() override;
    std::optional<std::int64_t> Counter(const std::string& name) const override;
    void Restart() override;
    void RestartAfterNextSysStats() override;
    std::map<std::string, std::int64_t> ReadWithReset(const std::string& pattern) override;
    void FailAdds(int count, standin::Code code, const std::string& message) override;
    void ReleaseStats() override;

protected:
    std::vector<InboundUser> usersOf(const std::string& tag) const override;
    void forget(const std::string& tag, const std::string& email) override;
    void holdStats(std::optional<std::chrono::milliseconds> each) override;

private:
    std::unique_ptr<standin::Server> server_;
};

}  // namespace skerro::testing
