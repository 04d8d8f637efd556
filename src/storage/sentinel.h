#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "logger/logger.h"
#include "storage/connection.h"
#include "storage/dialer.h"
#include "storage/logger.h"
#include "storage/sentinel_vote.h"

namespace skerro::storage {

// How long a Sentinel is given to take a connection, and then for each answer.
inline constexpr std::chrono::milliseconds kSentinelWait{1000};
// How often Watch asks the Sentinels where the master is.
inline constexpr std::chrono::milliseconds kSentinelWatchPeriod{1000};
// How long a Sentinel may name another master than the one followed before that is reported:
// after a failover the others learn of it from the one that made it within a few seconds.
inline constexpr std::chrono::seconds kSentinelDisagreementGrace{5};

// Told when Sentinels start to disagree about the master, with a reason to show while it lasts,
// and with none once none disagrees. Called on the client's threads; must not block.
using SentinelDisagreementObserver = std::function<void(std::optional<std::string> reason)>;

// The Sentinels that watch the store's master. Each lookup asks all of them at once, each with
// bounded waits, and follows the address named under the highest configuration epoch, or by most
// of them (see ChooseMaster). Safe for concurrent use; no lock is held while a Sentinel is asked.
class Sentinels {
public:
    struct Options {
        std::vector<std::string> addresses;        // host:port of each
        std::string master = "mymaster";           // the name they watch the master under
        std::string password{};                    // the Sentinels' own; empty: none
        std::shared_ptr<logger::Logger> logger{};  // the client's own lines; null: none
        SentinelDisagreementObserver disagreement{};
    };

    // `dialer` reaches the Sentinels; it should bound its waits by kSentinelWait (a DirectDialer
    // or Socks5Dialer made with it). Contacts nobody.
    Sentinels(std::shared_ptr<const Dialer> dialer, Options options);
    ~Sentinels();
    Sentinels(const Sentinels&) = delete;
    Sentinels& operator=(const Sentinels&) = delete;

    // From the first call on, until this goes: asks the Sentinels where the master is every
    // kSentinelWatchPeriod, and at once when one of them publishes "+switch-master" for the
    // master (each Sentinel is kept subscribed to that channel on a connection of its own). An
    // address other than where the master was last reached counts as a move (OnMove). A failover
    // that the Sentinels make while the old master still runs leaves it a master for several
    // seconds more, taking writes that it loses when demoted (or never, when it is cut off from
    // the Sentinels only): the connections learn of the move from here instead of waiting for
    // that.
    void Watch();

    // The master's "host:port" as the Sentinels that answer to SENTINEL get-master-addr-by-name
    // name it, with the configuration epoch that SENTINEL MASTER gives (see ChooseMaster). A
    // Sentinel that cannot be reached, refuses or answers too late is passed over, and logged at
    // error level ("store sentinel unreachable") when it starts to fail, at info level ("store
    // sentinel answering again") when it answers again; one that does not know the master is
    // passed over. One that names another address for longer than kSentinelDisagreementGrace is
    // logged at error level ("store sentinel disagrees", once, naming both addresses) and told
    // to the observer until it agrees again ("store sentinel agrees again"). Fails with kRefused
    // when every Sentinel answered that it knows no such master, with kUnavailable when some
    // gave no answer.
    [[nodiscard]] Result<std::string> MasterAddress();

    // A connection to the master, and where it was reached.
    struct MasterConnection {
        Connection connection;
        std::string address;
    };
    // Opens a connection to the master with `open` (which dials an address and greets the
    // server): asks where the master is (MasterAddress), opens a connection there, and checks
    // with ROLE that it answers "master" and that the master has not moved meanwhile (Reached).
    // A failure to reach the address given, another role, or a move meanwhile is followed by
    // asking again, a few times in all; then it fails with kUnavailable, naming the master and
    // the last reason. A master name that no Sentinel knows, a refused handshake and a refused
    // ROLE fail at once. The first master reached starts the Watch.
    [[nodiscard]] Result<MasterConnection> OpenMaster(
        const std::function<Result<Connection>(std::string_view address)>& open);

    // Notes that the master was reached at `address` after a lookup made when MasterChanges()
    // was `movesBefore`. False, with nothing noted, when the master has moved since: the
    // connection is stale. Otherwise logs "store master found" at info level when the address
    // is new, and counts a move when it is not where the master was last reached.
    [[nodiscard]] bool Reached(const std::string& address, std::uint64_t movesBefore);

    // Calls `moved` with the new address each time the master is found at a new address after
    // it was reached at another (not when it is first found), until the returned handle goes.
    [[nodiscard]] std::shared_ptr<void> OnMove(std::function<void(const std::string&)> moved);

    // How many times the master has moved, as connections or Watch found.
    std::uint64_t MasterChanges() const { return changes_.load(); }
    const std::string& Master() const { return options_.master; }

private:
    // What one Sentinel said: the address and epoch, no address (it knows no such master), or an
    // error.
    struct Answer {
        std::string address;
        std::optional<std::int64_t> epoch;
        bool unknown = false;
        std::optional<Error> error;
    };
    // A Sentinel naming another master than the one followed.
    struct Dissent {
        std::string named;
        std::chrono::steady_clock::time_point since;
        bool reported = false;
    };
    Answer ask(const std::string& sentinel) const;
    void answered(const std::string& sentinel);
    void failed(const std::string& sentinel, const Error& error);
    void judge(const std::vector<SentinelView>& views, const std::string& chosen);
    void watch(std::stop_token stop);
    void listen(const std::string& sentinel, std::stop_token stop);
    void wake();
    void tellMoved(const std::string& address);
    std::optional<std::string> disagreementReason() const;  // under lock_

    std::shared_ptr<const Dialer> dialer_;
    Options options_;
    std::shared_ptr<const Logger> log_;
    mutable std::mutex lock_;
    std::set<std::string> failing_;           // those whose last asking failed
    std::map<std::string, Dissent> dissent_;  // by Sentinel
    std::string master_;                      // where the master was last reached
    std::string named_;                       // where the Sentinels last said it is
    bool woken_ = false;                      // a "+switch-master" came since the last look
    std::atomic<std::uint64_t> changes_{0};
    std::mutex movesLock_;  // held while the listeners are told, so none goes meanwhile
    std::list<std::function<void(const std::string&)>> moves_;
    std::once_flag watching_;
    std::condition_variable_any wakeUp_;
    std::vector<std::jthread> threads_;  // last: they stop before the rest goes
};

}  // namespace skerro::storage
