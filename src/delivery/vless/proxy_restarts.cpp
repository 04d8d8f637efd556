// The Manager's answer to a proxy that restarts: its inbound comes back empty, so every active
// user is added again as soon as the connection is made again, without waiting for the next
// cycle's re-add. Events keep their order and win: each user's add is made under its lock, and
// only while the user is still in the active set, as the cycle's visit does.

#include <atomic>

#include "delivery/vless/manager.h"
#include "delivery/vless/requests.h"
#include "delivery/vless/window.h"

namespace skerro::delivery::vless {

void Manager::WatchProxy() {
    restorer_ = std::thread([this] { restoreAfterRestarts(); });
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
            std::lock_guard guard(restoreLock_);
            restorePending_ = true;
            restoreAsked_.notify_all();
            return;
        }
    }
}

void Manager::restoreAfterRestarts() {
    std::unique_lock guard(restoreLock_);
    while (true) {
        restoreAsked_.wait(guard, [this] { return restorePending_ || restorerEnding_; });
        if (restorerEnding_) return;
        // A return while this one is being carried out asks for one more pass.
        restorePending_ = false;
        guard.unlock();
        if (!stopping_) {
            const std::size_t added = addActiveAgain();
            logger_->Info("proxy api connection back",
                          logger::Integer("users", static_cast<std::int64_t>(added)));
        }
        guard.lock();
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
        auto hold = std::make_shared<UserLocks::Hold>(userLocks_.Lock(user));
        // A user that an event removed since the copy was taken stays out.
        if (!repo_->VLess->HasUser(user)) {
            hold->Release();
            window->Leave();
            continue;
        }
        xray::app::proxyman::command::AlterInboundRequest request;
        BuildAddUser(user, *config_, request);
        proxy_->StartAlterInbound(std::move(request), [window, added, hold](const Status& done) {
            hold->Release();
            if (done) added->fetch_add(1, std::memory_order_relaxed);
            window->Leave();
        });
    }
    window->WaitEmpty();
    return added->load();
}

}  // namespace skerro::delivery::vless
