#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "delivery/vless/proxy/proxy_api.h"
#include "logger/logger.h"
#include "repository/cumulative/counter_charges.h"

namespace skerro::delivery::vless {

// A node switched back to counters read with reset from cumulative ones: the proxy's counters
// still hold what the cumulative charges reached, which the first reading with reset must not
// charge again. Before the first cycle, the node's values are looked for in the store (by
// `vless.node`, or, when that was left out, by the proxy's run, which names them in their
// record); each user's first reading is then charged less the values kept (whole where it is
// lower: counters that started again), and the node's values and record are removed, so that a
// later switch to cumulative counters finds none. A look that fails is made again before each
// cycle, which reads nothing until it succeeds. Not thread-safe but for Unkept, which the cycle's
// reads call from any thread.
class SwitchBack {
public:
    enum class Counter : std::uint8_t { kUplink, kDownlink };

    SwitchBack(std::string node, std::shared_ptr<repository::KeptCounters> store, ProxyApi& proxy,
               std::shared_ptr<logger::Logger> logger)
        : node_(std::move(node)),
          store_(std::move(store)),
          proxy_(proxy),
          logger_(std::move(logger)) {}

    // Before the first cycle: looks for the node's values.
    void Look();
    // Before a cycle reads: false while the node's values could not be looked for (the proxy's
    // figures or the store could not be read), when the cycle must read nothing, so that no
    // counter is zeroed that might be charged twice.
    bool Ready();
    // What of a user's counter value (its key, which counter) the cumulative charges had not
    // reached.
    std::int64_t Unkept(const std::string& key, Counter counter, std::int64_t value);
    // A cycle has read the counters: the node's values and record go from the store.
    void CycleRead();

private:
    const std::string node_;
    std::shared_ptr<repository::KeptCounters> store_;
    ProxyApi& proxy_;
    std::shared_ptr<logger::Logger> logger_;
    enum class Looked : std::uint8_t { kNot, kFailed, kDone };
    Looked looked_ = Looked::kNot;
    std::optional<std::string> toForget_;      // the node whose values are to go
    std::mutex lock_;                          // guards `reached_`
    std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> reached_;
};

}  // namespace skerro::delivery::vless
