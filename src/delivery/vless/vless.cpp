#include "delivery/vless/vless.h"

#include <malloc.h>

#include "delivery/vless/refused_adds.h"

namespace skerro::delivery::vless {

using logger::Err;
using logger::Integer;
using logger::Text;

VLess::~VLess() {
    if (!listener_.joinable()) return;
    listener_.request_stop();
    subscription_->Interrupt();
}

void VLess::Start() {
    // What the counters' reading must know first: the proxy's run before the users go into it.
    manager_->PrepareCounters();
    const bool registered = registerStoredUsers();
    // The listing of the stored users is by far the largest allocation the daemon makes, and
    // it is gone now: give its pages back instead of keeping them for the life of the process.
    ::malloc_trim(0);
    // From here on, a proxy that restarts gets every active user back at once.
    manager_->WatchProxy();

    subscription_ = repo_->Events->SubscribeEvents();
    // Users that could not be listed are brought in as soon as the store answers, events taken
    // meanwhile winning.
    if (!registered) manager_->Reconcile();
    listener_ = std::jthread([event = event_, subscription = subscription_](std::stop_token stop) {
        event->ReceiveEvents(*subscription, stop);
    });
    logger_->Info("receiving streaming events");

    manager_->CollectBandwidth();
    logger_->Info("ready to accept vless connections...");
    monitor_->Ready();
}

bool VLess::registerStoredUsers() {
    StoredUsers stored = manager_->ListStoredUsers();
    logger_->Info("registering users",
                  Integer("users", static_cast<std::int64_t>(stored.users.size())));
    std::vector<std::string> uuids;
    uuids.reserve(stored.users.size());
    for (StoredUser& user : stored.users) {
        if (!user.quotaUsedUp) uuids.push_back(std::move(user.uuid));
    }
    if (const std::size_t usedUp = stored.users.size() - uuids.size(); usedUp > 0) {
        logger_->Info("stored users left out: daily quota used up",
                      Integer("users", static_cast<std::int64_t>(usedUp)));
    }
    stored.users = {};
    monitor_->Registering(uuids.size());
    // The report may come after the start for a call passed over: it holds what it uses.
    auto refused = std::make_shared<RefusedAdds>();
    const std::vector<std::string> passedOver = manager_->AddUsers(
        uuids, [logger = logger_, refused](const std::string& uuid, const Status& added) {
            if (!added) {
                refused->Note(added.error());
                logger->Debug("failed to add user", Text("uuid", uuid), Err(added.error()));
            } else {
                logger->Debug("added user", Text("uuid", uuid));
            }
        });
    if (!passedOver.empty()) logPassedOver(passedOver);
    // Each refusal alone is a debug line: one that stands for many users (a wrong inbound tag)
    // must be seen.
    if (const auto summary = refused->Refused()) {
        logger_->Error("proxy refused users at start",
                       Integer("users", static_cast<std::int64_t>(summary->users)),
                       Err(summary->first));
    }
    return stored.read;
}

void VLess::logPassedOver(const std::vector<std::string>& uuids) {
    std::string names;
    for (const std::string& uuid : uuids) {
        if (!names.empty()) names += ",";
        names += uuid;
    }
    logger_->Error("registration ends with calls to the proxy that have not returned",
                   Integer("users", static_cast<std::int64_t>(uuids.size())), Text("uuids", names));
}

}  // namespace skerro::delivery::vless
