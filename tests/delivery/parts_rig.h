#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "delivery/vless/changes/user_changes.h"
#include "delivery/vless/config.h"
#include "delivery/vless/monitor.h"
#include "tests/delivery/fake_proxy_api.h"
#include "tests/storage/captured_log.h"
#include "tests/support/fake_store.h"
#include "tests/support/log_lines.h"
#include "tests/support/users.h"

namespace skerro::delivery::vless {

// What a part of the delivery works with, all in memory: the store (FakeStore, with `users`
// numbered users stored, each with a quota of 1,000,000 MiB, and active), the proxy
// (FakeProxyApi, which answers on the caller's thread), the user changes over both, a monitor
// that tells nobody and a log the test reads. For tests of one part at a time; the wire and the
// real peers are the integration and end-to-end tests' own.
struct PartsRig {
    explicit PartsRig(int users = 0) {
        for (int user = 0; user < users; ++user) {
            store->Store(testing::UserKey(user));
            store->AddUser(testing::UserUUID(user));
        }
    }

    std::vector<std::string> Lines(std::string_view message) const {
        return testing::WithMessage(log.Lines(), message);
    }

    testing::CapturedLog log{"debug"};
    std::shared_ptr<const Config> config = std::make_shared<Config>(Config{
        .Flow = "", .Inbound = "vless-inbound", .Endpoint = "", .Identifier = "nuvlat",
        .Encryption = "none", .Counters = "", .Node = "node-1"});
    std::shared_ptr<testing::FakeStore> store = std::make_shared<testing::FakeStore>();
    FakeProxyApi proxy;
    Monitor monitor;
    UserChanges changes{config, store, proxy};
};

}  // namespace skerro::delivery::vless
