#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "delivery/vless/catch_up/reconciliation.h"
#include "delivery/vless/changes/user_changes.h"
#include "delivery/vless/monitor.h"
#include "delivery/vless/proxy/proxy_api.h"
#include "logger/logger.h"
#include "repository/active_users.h"
#include "repository/user_listing.h"

namespace skerro::delivery::vless {

// Brings the inbound back in step after the daemon lost sight of a peer, on a thread of its own,
// one piece of work at a time: after the proxy came back from a restart every active user is
// added again (AddActiveAgain), and after the event subscription was lost the users are
// reconciled with the store (Reconciliation), tried again every second while the store cannot be
// listed or its listing is held back. What is asked while one is carried out waits for one more
// turn.
class CatchUp {
public:
    CatchUp(std::string proxyEndpoint, std::shared_ptr<logger::Logger> logger,
            std::shared_ptr<repository::ActiveUsers> users,
            std::shared_ptr<repository::UserListing> listing, UserChanges& changes,
            Monitor& monitor);
    ~CatchUp() { End(); }
    CatchUp(const CatchUp&) = delete;
    CatchUp& operator=(const CatchUp&) = delete;

    // Follows the connection to `proxy` from now on: a loss is logged once, and when the
    // connection is made again every active user is added again, after which the monitor is
    // told that the proxy is up. Call once.
    void FollowProxy(ProxyApi& proxy);
    // Asks for every active user to be added again, for a proxy that restarted: in the
    // background, as soon as the work asked for before is done.
    void RestoreUsers();
    // Asks for a reconciliation with the stored users, in the background, as soon as the work
    // asked for before is done. Events whose changes are noted from this call on win.
    void Reconcile();
    // Reconciliation::List, for the start.
    StoredUsers ListStoredUsers() { return reconciliation_.List(); }
    // An event started a change of `uuid`: while a reconciliation is asked for or runs, the
    // event wins over it for this user.
    void EventChanged(const std::string& uuid) { reconciliation_.EventChanged(uuid); }
    // No work is started any more: the daemon is ending.
    void Stop() { thread_.request_stop(); }
    // Stops following the proxy, and ends the thread once its work in hand is done.
    void End();

private:
    void proxyConnection(ProxyApi::Connection change);
    void run(std::stop_token stop);

    const std::string proxyEndpoint_;
    std::shared_ptr<logger::Logger> logger_;
    std::shared_ptr<repository::ActiveUsers> users_;
    UserChanges& changes_;
    Monitor& monitor_;
    Reconciliation reconciliation_;
    ProxyApi* followed_ = nullptr;

    std::mutex lock_;
    std::condition_variable_any asked_;
    bool restorePending_ = false;
    bool reconcilePending_ = false;
    bool proxyBack_ = false;  // the proxy came back: it counts as up once the restore is done
    std::uint64_t reconcileAsked_ = 0;  // the number of the latest reconciliation asked for
    std::jthread thread_;               // last: it uses everything above
};

}  // namespace skerro::delivery::vless
