#include "delivery/vless/catch_up/catch_up.h"

#include <chrono>
#include <utility>

#include "delivery/vless/catch_up/restore.h"
#include "common/stoppable_sleep.h"

namespace skerro::delivery::vless {
namespace {

// How long a reconciliation waits before it lists the stored users again after a failure.
constexpr auto kListingRetry = std::chrono::seconds(1);

}  // namespace

CatchUp::CatchUp(std::string proxyEndpoint, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<repository::ActiveUsers> users,
                 std::shared_ptr<repository::UserListing> listing, UserChanges& changes,
                 Monitor& monitor)
    : proxyEndpoint_(std::move(proxyEndpoint)),
      logger_(std::move(logger)),
      users_(std::move(users)),
      changes_(changes),
      monitor_(monitor),
      reconciliation_(logger_, users_, std::move(listing), changes_, monitor_),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

void CatchUp::End() {
    // The watcher tells this object of the connection until it has ended.
    if (followed_ != nullptr) followed_->StopWatching();
    followed_ = nullptr;
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void CatchUp::FollowProxy(ProxyApi& proxy) {
    followed_ = &proxy;
    proxy.WatchConnection([this](ProxyApi::Connection change) { proxyConnection(change); });
}

void CatchUp::proxyConnection(ProxyApi::Connection change) {
    switch (change) {
        case ProxyApi::Connection::kUp:
            monitor_.ProxyConnected(true);
            return;
        case ProxyApi::Connection::kLost: {
            logger_->Error("proxy api connection lost", logger::Text("endpoint", proxyEndpoint_),
                           logger::Err(Error(followed_->LossReason())));
            std::lock_guard guard(lock_);
            proxyBack_ = false;
            monitor_.ProxyConnected(false);
            return;
        }
        case ProxyApi::Connection::kBack: {
            // The proxy counts as up once its users are back, not before: a balancer that
            // follows it must not send clients whose users the inbound does not hold yet.
            std::lock_guard guard(lock_);
            proxyBack_ = true;
            restorePending_ = true;
            asked_.notify_all();
            return;
        }
    }
}

void CatchUp::RestoreUsers() {
    std::lock_guard guard(lock_);
    restorePending_ = true;
    asked_.notify_all();
}

void CatchUp::Reconcile() {
    const std::uint64_t asked = reconciliation_.Ask();
    std::lock_guard guard(lock_);
    reconcilePending_ = true;
    reconcileAsked_ = asked;
    asked_.notify_all();
}

void CatchUp::run(std::stop_token stop) {
    std::unique_lock guard(lock_);
    while (true) {
        asked_.wait(guard, stop, [this] { return restorePending_ || reconcilePending_; });
        if (stop.stop_requested()) return;
        const bool restore = std::exchange(restorePending_, false);
        const bool reconcile = std::exchange(reconcilePending_, false);
        const std::uint64_t asked = reconcileAsked_;
        guard.unlock();
        if (restore) {
            bool connectionBack = false;
            {
                std::lock_guard back(lock_);
                connectionBack = proxyBack_;
            }
            const std::size_t added = AddActiveAgain(*users_, changes_, stop);
            // A restart behind a kept connection (a relay) is seen by the counters alone.
            logger_->Info(connectionBack ? "proxy api connection back"
                                         : "users added again to the restarted proxy",
                          logger::Integer("users", static_cast<std::int64_t>(added)));
            std::lock_guard back(lock_);
            // Unless it was lost again meanwhile: then the restore after its next return does.
            if (!restorePending_ && std::exchange(proxyBack_, false)) {
                monitor_.ProxyConnected(true);
            }
        }
        const bool reconciled = reconcile && reconciliation_.Run(asked, stop);
        guard.lock();
        if (!reconcile || reconcilePending_) continue;
        if (reconciled) {
            reconciliation_.Done(asked);
            continue;
        }
        // The store could not be listed: again after a pause.
        guard.unlock();
        SleepFor(kListingRetry, stop);
        guard.lock();
        reconcilePending_ = true;
    }
}

}  // namespace skerro::delivery::vless
