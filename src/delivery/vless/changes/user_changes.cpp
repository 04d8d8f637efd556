#include "delivery/vless/changes/user_changes.h"

#include "delivery/vless/changes/window.h"
#include "delivery/vless/proxy/requests.h"
#include "delivery/vless/proxy/wait_for.h"

namespace skerro::delivery::vless {

void UserChanges::Start(Change change, const std::string& uuid, ProxyApi::AlterDone done) {
    locks_.Run(uuid, [this, change, uuid, done = std::move(done)](UserLocks::Hold hold) {
        StartHeld(change, uuid, std::move(hold), done);
    });
}

void UserChanges::StartHeld(Change change, const std::string& uuid, UserLocks::Hold hold,
                            ProxyApi::AlterDone done) {
    xray::app::proxyman::command::AlterInboundRequest request;
    if (change == Change::kAdd) {
        users_->AddUser(uuid);
        BuildAddUser(uuid, *config_, request);
    } else {
        users_->RemoveUser(uuid);
        BuildRemoveUser(uuid, *config_, request);
    }
    auto held = std::make_shared<UserLocks::Hold>(std::move(hold));
    // The hold goes before the outcome is told: whoever waits for the outcome may end the
    // changes, locks and all, as soon as it is told.
    proxy_.StartAlterInbound(std::move(request), [held, done = std::move(done)](Status outcome) {
        held->Release();
        done(std::move(outcome));
    });
}

Status UserChanges::Make(Change change, const std::string& uuid) {
    return WaitFor<Status>([&](ProxyApi::AlterDone done) { Start(change, uuid, done); });
}

void UserChanges::AddAll(std::span<const std::string> uuids, const AddReport& report) {
    auto window = std::make_shared<Window>(kProxyWindow);
    for (const std::string& uuid : uuids) {
        window->Enter();
        Start(Change::kAdd, uuid, [window, &report, &uuid](Status added) {
            report(uuid, added);
            window->Leave();
        });
    }
    window->WaitEmpty();
}

}  // namespace skerro::delivery::vless
