/*
 * Opens the journal that keeps usage on disk and turns a failure to open it into a start failure.
 */
#include "delivery/vless/accounting/journal_opening.h"

namespace skerro::delivery::vless {

StartResult<std::shared_ptr<journal::UsageJournal>> OpenUsageJournal(const std::string& path,
                                                                     const logger::Logger& log) {
    // A null journal counts as success here, so callers check the pointer too.
    if (path.empty()) return nullptr;
    auto opened = journal::UsageJournal::Open(path);
    if (!opened) return StartFailed("failed to open usage journal", opened.error());
    // Recovery problems are only logged; the journal is still returned.
    for (const std::string& problem : (*opened)->Recovery().problems) {
        log.Error("failed to read usage journal", logger::Err(Error(problem)));
    }
    return std::shared_ptr<journal::UsageJournal>(*std::move(opened));
}

}  // namespace skerro::delivery::vless
