/*
 * Makes one logger call per function, either by a level's own method or by Log with the level as
 * an argument, so each kind of call stands alone.
 */
#include "tests/logger/unoptimised_callers.h"

namespace skerro::logger::unoptimised {

void CallsError(const Logger& logger) { logger.Error("traced"); }

void CallsErrorWithFields(const Logger& logger) {
    // Building the text, error and number fields belongs to this caller too.
    logger.Error("traced", Text("uuid", "u"), Err(skerro::Error("boom")), Float("usage", 1.5));
}

void CallsLogAtError(const Logger& logger) { logger.Log(LogLevel::kError, "traced"); }

void CallsLogAtDPanic(const Logger& logger) { logger.Log(LogLevel::kDPanic, "traced"); }

void CallsLogAtPanic(const Logger& logger) { logger.Log(LogLevel::kPanic, "traced"); }

void CallsFatal(const Logger& logger) { logger.Fatal("traced"); }

}  // namespace skerro::logger::unoptimised
