#include "delivery/vless/catch_up/restore.h"

#include <atomic>
#include <memory>

#include "delivery/vless/changes/window.h"

namespace skerro::delivery::vless {

std::size_t AddActiveAgain(repository::ActiveUsers& users, UserChanges& changes,
                           const std::stop_token& stop) {
    auto window = std::make_shared<Window>(UserChanges::kProxyWindow);
    auto added = std::make_shared<std::atomic<std::size_t>>(0);
    const repository::TextSnapshot active = users.GetUsers();
    for (std::string_view uuid : active) {
        if (stop.stop_requested()) break;
        window->Enter();
        std::string user(uuid);
        std::optional<UserLocks::Hold> locked =
            changes.Locks().TryLockFor(user, UserChanges::kHeldCallPatience);
        // A user that an event removed since the copy was taken stays out; one whose call has
        // not returned is added by the next cycle's visit.
        if (!locked || !users.HasUser(user)) {
            window->Leave();
            continue;
        }
        changes.StartHeld(Change::kAdd, user, *std::move(locked),
                          [window, added](const Status& done) {
                              if (done) added->fetch_add(1, std::memory_order_relaxed);
                              window->Leave();
                          });
    }
    // A user whose call hangs is added by the next cycle's visit once it returns.
    window->WaitEmptyWhileMoving(UserChanges::kHeldCallPatience);
    return added->load();
}

}  // namespace skerro::delivery::vless
