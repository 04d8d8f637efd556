/*
 * Keeps a count and the first error of those failed adds that AlterResult classes as kError.
 */
#include "delivery/vless/refused_adds.h"

#include "delivery/vless/proxy/monitored_proxy_api.h"

namespace skerro::delivery::vless {

void RefusedAdds::Note(const Error& error) {
    if (AlterResult(std::unexpected(error), Monitor::ProxyCall::kAdd) != Monitor::CallResult::kError) {
        return;
    }
    std::lock_guard guard(lock_);
    // Only the first counted error is stored; later ones just raise the count.
    if (!refused_) refused_ = Summary{.users = 0, .first = error};
    ++refused_->users;
}

std::optional<RefusedAdds::Summary> RefusedAdds::Refused() const {
    std::lock_guard guard(lock_);
    return refused_;
}

}  // namespace skerro::delivery::vless
