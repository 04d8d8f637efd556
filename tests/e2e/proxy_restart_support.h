#pragma once

#include <string>
#include <vector>

#include "tests/support/processor_time.h"
#include "tests/support/redis_server.h"
#include "tests/support/xray_standin.h"

namespace skerro::testing {

// Stores test users `first` to `last` in the stored set, in batches; with `quota`, each with it
// as both its daily and its total quota left.
void StoreUsers(RedisServer& redis, int first, int last, const std::string& quota = "");

// The value of an unlabelled metric served at `listen`; empty when it is not there.
std::string Metric(const std::string& listen, const std::string& name);

}  // namespace skerro::testing
