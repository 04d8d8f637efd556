#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "delivery/vless/accounting/charge_order.h"
#include "delivery/vless/accounting/ledger.h"
#include "delivery/vless/accounting/settlement.h"
#include "logger/logger.h"
#include "repository/interfaces.h"

namespace skerro::delivery::vless {

// Sends again, unchanged and under its identity, every batch of charges whose answer never came,
// on a thread of its own, with a growing pause while the store stays away, until the store
// answers; the store applies a batch once, however often it is sent. A batch is given up (named
// as unsettled usage) once its identity may have expired in the store.
class Resender {
public:
    Resender(std::shared_ptr<logger::Logger> logger, std::shared_ptr<repository::VLess> vless,
             Ledger& ledger, Settlement& settlement);

    // Logs the batch ("sending charges again") and queues it to be sent again.
    void Keep(SentCharges batch);
    // Waits until no batch is left to send again, or the resender ends.
    void WaitResolved();

private:
    void run(std::stop_token stop);
    // Sends the batch again; false when its fate is still unknown.
    bool resend(const SentCharges& batch);

    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::VLess> vless_;
    Ledger& ledger_;
    Settlement& settlement_;

    std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<SentCharges> unresolved_;
    std::size_t resending_ = 0;  // batches being sent again now
    std::jthread thread_;         // last: it uses everything above
};

}  // namespace skerro::delivery::vless
