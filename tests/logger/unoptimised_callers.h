#pragma once

#include "logger/logger.h"

// Functions that each log one error-or-above entry through one of the logger's entry points, from
// a source file built without optimisation: the compiler then inlines nothing of its own accord,
// so only what the logger itself insists on is inlined into them.
namespace skerro::logger::unoptimised {

void CallsError(const Logger& logger);
void CallsErrorWithFields(const Logger& logger);
void CallsLogAtError(const Logger& logger);
void CallsLogAtDPanic(const Logger& logger);
void CallsLogAtPanic(const Logger& logger);
void CallsFatal(const Logger& logger);

}  // namespace skerro::logger::unoptimised
