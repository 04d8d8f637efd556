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
    repository::UserList stored = repo_->VLess->GetAllUsers();
    if (stored.error) logger_->Error("failed to retrieve users", Err(*stored.error));

    const auto count = static_cast<std::int64_t>(stored.users.size());
    logger_->Info("registering users", Integer("users", count));
    monitor_->Registering(stored.users.size());
    std::vector<std::string> uuids;
    uuids.reserve(stored.users.size());
    for (domain::User& user : stored.users) uuids.push_back(std::move(user.UUID));
    stored.users = {};
    RefusedAdds refused;
    manager_->AddUsers(uuids, [this, &refused](const std::string& uuid, const Status& added) {
        if (!added) {
            refused.Note(added.error());
            logger_->Debug("failed to add user", Text("uuid", uuid), Err(added.error()));
        } else {
            logger_->Debug("added user", Text("uuid", uuid));
        }
    });
    // Each refusal alone is a debug line: one that stands for many users (a wrong inbound tag)
    // must be seen.
    if (const auto summary = refused.Refused()) {
        logger_->Error("proxy refused users at start",
                       Integer("users", static_cast<std::int64_t>(summary->users)),
                       Err(summary->first));
    }
    return stored.read;
}

}  // namespace skerro::delivery::vless
