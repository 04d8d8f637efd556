#pragma once

#include <memory>
#include <string>

#include "common/start_failure.h"
#include "journal/usage_journal.h"
#include "logger/logger.h"

namespace skerro::delivery::vless {

// The usage journal at `path` for the accounting, or none for the empty path. What could not be
// read of it is logged at error level ("failed to read usage journal"); a path that cannot be
// opened fails with the fatal line "failed to open usage journal".
StartResult<std::shared_ptr<journal::UsageJournal>> OpenUsageJournal(const std::string& path,
                                                                     const logger::Logger& log);

}  // namespace skerro::delivery::vless
