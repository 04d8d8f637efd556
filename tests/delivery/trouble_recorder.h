#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "delivery/vless/monitor.h"

namespace skerro::delivery::vless {

// A Monitor that keeps the latest reason the delivery gave for the stored users' trouble, and
// whether the proxy counts as up.
class TroubleRecorder final : public Monitor {
public:
    void ProxyConnected(bool up) override { proxyUp_ = up; }
    bool ProxyUp() const { return proxyUp_; }

    void StoredUsersTrouble(std::optional<std::string> reason) override {
        std::lock_guard guard(lock_);
        reason_ = std::move(reason);
    }
    std::optional<std::string> Reason() const {
        std::lock_guard guard(lock_);
        return reason_;
    }

private:
    std::atomic<bool> proxyUp_ = false;
    mutable std::mutex lock_;
    std::optional<std::string> reason_;
};

}  // namespace skerro::delivery::vless
