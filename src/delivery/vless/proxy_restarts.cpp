// The Manager's answer to a proxy that restarts: its inbound comes back empty, so every active
// user is added again as soon as the connection is made again, without waiting for the next
// cycle's re-add. Events keep their order and win: each user's add is made under its lock, and
// only while the user is still in the active set, as the cycle's visit does.

#include <atomic>

#include "delivery/vless/manager.h"
#include "delivery/vless/window.h"

namespace skerro::delivery::vless {

void Manager::WatchProxy() {
    proxy_->WatchConnection([this](ProxyApi::Connection change) { proxyConnection(change); });
}

void Manager::proxyConnection(ProxyApi::Connection change) {
    switch (change) {
        case ProxyApi::Connection::kUp:
            monitor_->ProxyConnected(true);
            return;
        case ProxyApi::Connection::kLost:
            logger_->Error("proxy api connection lost",
                           logger::Text("endpoint", config_->Endpoint));
            monitor_->ProxyConnected(false);
            return;
        case ProxyApi::Connection::kBack: {
            monitor_->ProxyConnected(true);
            std::lock_guard guard(catchUpLock_);
            restorePending_ = true;
            catchUpAsked_.notify_all();
            return;
        }
    }
}

std::size_t Manager::addActiveAgain() {
    auto window = std::make_shared<Window>(kProxyWindow);
    auto added = std::make_shared<std::atomic<std::size_t>>(0);
    const repository::TextSnapshot users = repo_->VLess->GetUsers();
    for (std::string_view uuid : users) {
        if (stopping_) break;
        window->Enter();
        std::string user(uuid);
        std::optional<UserLocks::Hold> locked = userLocks_.TryLockFor(user, kHeldCallPatience);
        // A user that an event removed since the copy was taken stays out; one whose call has
        // not returned is added by the next cycle's visit.
        if (!locked || !repo_->VLess->HasUser(user)) {
            window->Leave();
            continue;
        }
        changeHeld(true, user, *std::move(locked), [window, added](const Status& done) {
            if (done) added->fetch_add(1, std::memory_order_relaxed);
            window->Leave();
        });
    }
    // A user whose call hangs is added by the next cycle's visit once it returns.
    window->WaitEmptyWhileMoving(kHeldCallPatience);
    return added->load();
}

}  // namespace skerro::delivery::vless
