#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/dialer.h"

namespace skerro::storage {

// How long a Sentinel is given to take a connection, and then for each answer.
inline constexpr std::chrono::milliseconds kSentinelWait{1000};
// How often Watch asks the Sentinels where the master is.
inline constexpr std::chrono::milliseconds kSentinelWatchPeriod{1000};

// The Sentinels that watch the store's master, asked for its address the way Redis's guide for
// Sentinel clients lays out: one after another, each with bounded waits, and the first that
// answers moved to the front of the list so that it is asked first next time. Safe for
// concurrent use; no lock is held while a Sentinel is asked.
class Sentinels {
public:
    struct Options {
        std::vector<std::string> addresses;  // host:port of each, in the order first asked
        std::string master = "mymaster";     // the name they watch the master under
        std::string password{};              // the Sentinels' own; empty: none
    };

    // `dialer` reaches the Sentinels; it should bound its waits by kSentinelWait (a DirectDialer
    // or Socks5Dialer made with it). Contacts nobody.
    Sentinels(std::shared_ptr<const Dialer> dialer, Options options);

    // From the first call on, asks the Sentinels where the master is every kSentinelWatchPeriod,
    // on a thread of its own, until this goes; an address other than where the master was last
    // reached counts as a change (MasterChanges). A failover that the Sentinels make while the old
    // master still runs leaves it a master for several seconds more, taking writes that it loses
    // when demoted (or never, when it is cut off from the Sentinels only): the pool and the
    // subscription learn of the change from here instead of waiting for that.
    void Watch();

    // The master's "host:port" as the first Sentinel that knows it answers to SENTINEL
    // get-master-addr-by-name; that Sentinel is asked first from then on. A Sentinel that cannot be
    // reached, refuses or answers too late is passed over, and logged at error level ("store
    // sentinel unreachable") when it starts to fail, at info level ("store sentinel answering
    // again") when it answers again; one that does not know the master is passed over. Fails with
    // kRefused when every Sentinel answered that it knows no such master, with kUnavailable when
    // some gave no answer.
    [[nodiscard]] Result<std::string> MasterAddress();

    // Moves the Sentinel that last gave `address` for the master to the back of the list: what
    // it named turned out not to be the master, so another is asked first next time.
    void Misnamed(const std::string& address);

    // Notes that the master was reached at `address`: logs "store master found" at info level,
    // and counts a change unless Watch counted it already, when it is not where the master was
    // last reached.
    void Reached(const std::string& address);

    // Calls `moved` each time the master is found at a new address after it was reached at
    // another (not when it is first found), until the returned handle goes.
    [[nodiscard]] std::shared_ptr<void> OnMove(std::function<void()> moved);

    // How many times the master has moved, as connections or Watch found.
    std::uint64_t MasterChanges() const { return changes_.load(); }
    // The Sentinels in the order they are asked now.
    std::vector<std::string> Order() const;
    const std::string& Master() const { return options_.master; }

private:
    // What one Sentinel said: the address, no address (it knows no such master), or an error.
    struct Answer {
        std::string address;
        bool unknown = false;
        std::optional<Error> error;
    };
    Answer ask(const std::string& sentinel) const;
    void answered(const std::string& sentinel);
    void failed(const std::string& sentinel, const Error& error);
    void watch(std::stop_token stop);
    void tellMoved();

    std::shared_ptr<const Dialer> dialer_;
    Options options_;
    mutable std::mutex lock_;
    std::vector<std::string> order_;  // options_.addresses, the last one that answered first
    std::set<std::string> failing_;   // those whose last asking failed
    std::string master_;              // where the master was last reached
    std::string named_;               // where the Sentinels last said it is
    std::pair<std::string, std::string> lastAnswer_;  // the last address given, and by whom
    std::atomic<std::uint64_t> changes_{0};
    std::mutex movesLock_;  // held while the listeners are told, so none goes meanwhile
    std::list<std::function<void()>> moves_;
    std::once_flag watching_;
    std::condition_variable_any stopped_;
    std::jthread watcher_;  // last: it stops before the rest goes
};

}  // namespace skerro::storage
