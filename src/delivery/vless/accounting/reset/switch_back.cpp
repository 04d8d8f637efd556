#include "delivery/vless/accounting/reset/switch_back.h"

#include <cstdlib>

#include "delivery/vless/accounting/machine.h"
#include "delivery/vless/accounting/proxy_run.h"
#include "repository/cumulative/counter_script.h"

namespace skerro::delivery::vless {
namespace {

// Whether values kept in `kept.run` are of the proxy's run `run`.
// How long the look waits for the proxy's figures, at the start and before a cycle.
constexpr std::chrono::seconds kPatience{10};

bool sameRun(const repository::ProxyRunId& kept, const repository::ProxyRunId& run) {
    const std::int64_t tolerance = repository::kProxyStartTolerance.count();
    if (!kept.boot.empty()) return kept.boot == run.boot && std::llabs(kept.start - run.start) <= tolerance;
    // Values kept before records name their run on the wall clock alone.
    return std::llabs(kept.wallStart - run.wallStart) <= tolerance;
}

}  // namespace

bool SwitchBack::Ready() {
    if (looked_ == Looked::kFailed) Look();
    return looked_ != Looked::kFailed;
}

void SwitchBack::Look() {
    looked_ = Looked::kFailed;
    Result<xray::app::stats::command::SysStatsResponse> figures = proxy_.GetSysStats(kPatience);
    if (!figures) return;
    const repository::ProxyRunId run =
        ProxyRun(BootId(), "reset")
            .See(*figures, {.boot = BootClock(), .wall = std::chrono::system_clock::now()})
            .run;
    Result<std::optional<repository::KeptValues>> kept = store_->FindKeptValues(node_, run);
    if (!kept) return;
    looked_ = Looked::kDone;
    if (!*kept) return;
    toForget_ = (*kept)->node;
    if (!sameRun((*kept)->run, run)) return;  // of an earlier run: nothing to take off
    std::lock_guard guard(lock_);
    reached_ = std::move((*kept)->reached);
    logger_->Info("counters read with reset from now on: what this node's cumulative charges reached "
                  "is taken off their first reading",
                  logger::Text("node", (*kept)->node),
                  logger::Integer("users", static_cast<std::int64_t>(reached_.size())));
}

std::int64_t SwitchBack::Unkept(const std::string& key, Counter counter, std::int64_t value) {
    std::lock_guard guard(lock_);
    if (reached_.empty()) return value;
    const auto found = reached_.find(key);
    if (found == reached_.end()) return value;
    std::int64_t& reached = counter == Counter::kUplink ? found->second.first : found->second.second;
    const std::int64_t unkept = value >= reached ? value - reached : value;
    // Taken off once: later readings start from zero, the counter having been reset.
    reached = 0;
    return unkept;
}

void SwitchBack::CycleRead() {
    if (!toForget_) return;
    if (Status forgotten = store_->ForgetNode(*toForget_); !forgotten) {
        logger_->Error("failed to remove the node's cumulative values", logger::Text("node", *toForget_),
                       logger::Err(forgotten.error()));
        return;
    }
    toForget_.reset();
}

}  // namespace skerro::delivery::vless
