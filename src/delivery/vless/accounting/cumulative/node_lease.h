#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "delivery/vless/accounting/machine.h"
#include "delivery/vless/monitor.h"
#include "logger/logger.h"
#include "repository/cumulative/counter_charges.h"

namespace skerro::delivery::vless {

// The lease on the node's values in the store, which one daemon at a time holds, so that two
// daemons given one node's name never both charge its counters: the charges of one that does not
// hold it are refused by the store. It is taken when free, and renewed on a thread of its own
// well within its length; a stop lets it go at once. A node that another daemon holds is said
// once, at error level ("another daemon holds the node", naming both), and told to the monitor
// for as long as it lasts; it is taken over when that daemon lets it go or its lease runs out, or
// at once when that daemon ran on this machine and has ended (a kill). The thread ends when the
// lease goes.
class NodeLease {
public:
    static constexpr std::chrono::seconds kLength{30};
    static constexpr std::chrono::seconds kRenewal{10};

    NodeLease(std::string node, Instance self, std::shared_ptr<repository::CounterCharges> store,
              std::shared_ptr<logger::Logger> logger, Monitor& monitor);
    ~NodeLease();
    NodeLease(const NodeLease&) = delete;
    NodeLease& operator=(const NodeLease&) = delete;

    // Tries to take the node now, then keeps it, or keeps trying, on the thread. Once.
    void Start();
    // Whether another daemon holds the node, as far as the store last told: then this one charges
    // nothing. A node this daemon does not hold is asked for first; when the store cannot be
    // reached, the charges find out.
    bool HeldElsewhere();
    // What the store knows this daemon by.
    const std::string& InstanceText() const { return instanceText_; }
    // The store refused a charge for `holder`, which holds the node now (empty: nobody).
    void Lost(const std::string& holder);
    // Stops renewing and lets the node go, when this daemon holds it.
    void Release();

private:
    void run(const std::stop_token& stop);
    // One word with the store: takes, renews, or finds who holds the node.
    void renew();
    // Under lock_.
    void heldBy(const std::string& holder);

    const std::string node_;
    const Instance self_;
    const std::string instanceText_;
    std::shared_ptr<repository::CounterCharges> store_;
    std::shared_ptr<logger::Logger> logger_;
    Monitor& monitor_;

    std::mutex lock_;  // one word with the store at a time, and what it found
    bool held_ = false;                         // under lock_
    std::optional<std::string> heldElsewhere_;  // the other holder last told, under lock_
    std::jthread thread_;                       // last: it uses everything above
};

}  // namespace skerro::delivery::vless
