/*
 * Turns the daemon's state into the one line of text that the service manager shows. StatusLine
 * puts the line together from a StatusFacts and keeps no state. FailureNote runs earlier, when
 * something fails: its result is stored as the failure text and later joined to the line as it is,
 * so the cleaning and cutting happen there.
 */
#include "telemetry/status.h"

#include <cstdio>
#include <ctime>

namespace skerro::telemetry {
namespace {

// Counts the bytes of the failure's own text. The time before it and the dots after it come on
// top: 10 + 160 + 3 makes a note of at most 173 bytes.
constexpr std::size_t kLongestFailure = 160;

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// `text` cut to at most `length` bytes, not inside a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t length) {
    // This also keeps text[length] below within the text. Cutting "aé" (61 C3 A9) to 2 bytes finds
    // A9, a continuation byte, steps back to C3 and leaves "a".
    if (text.size() <= length) return text;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    return text.substr(0, length);
}

}  // namespace

std::string StatusLine(const StatusFacts& facts) {
    const std::string users = std::to_string(facts.users) + (facts.users == 1 ? " user" : " users");
    // Only the serving phase goes on to the cycle, stuck and failure parts; the other two return
    // here.
    switch (facts.phase) {
        case StatusFacts::Phase::kRegistering:
            return "registering " + users;
        case StatusFacts::Phase::kStopping:
            return "stopping";
        case StatusFacts::Phase::kServing:
            break;
    }
    std::string line = "serving " + users;
    if (facts.lastCycle) {
        const double seconds = std::chrono::duration<double>(facts.lastCycle->duration).count();
        line += "; last cycle " + fixed(seconds, 2) + " s, " +
                fixed(facts.lastCycle->chargedMebibytes, 1) + " MiB charged";
    }
    if (!facts.stuck.empty()) line += "; STUCK: " + facts.stuck;
    if (!facts.failure.empty()) line += "; last failure " + facts.failure;
    return line;
}

std::string FailureNote(std::chrono::system_clock::time_point at, std::string_view what) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char time[16];
    std::strftime(time, sizeof(time), "%H:%M:%S", &local);

    std::string note = std::string(time) + ": ";
    const std::string_view shown = cut(what, kLongestFailure);
    for (char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays whole, while a newline becomes a
        // space.
        note += byte < 0x20 || byte == 0x7F ? ' ' : c;
    }
    if (shown.size() < what.size()) note += "...";
    return note;
}

}  // namespace skerro::telemetry
