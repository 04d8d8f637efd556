/*
 * Names batches of charges and derives from a name where its mark is kept. NewBatchId joins the
 * run's random identity and a counter with a colon, and MarkOf splits at that colon. The mark
 * follows from the name alone, so a batch sent again under its name meets its earlier mark.
 */
#include "repository/reset/charge_identity.h"

#include <sys/random.h>

#include <atomic>
#include <charconv>

namespace skerro::repository {

namespace {

// This run's identity, made once.
std::string newRunId() {
    unsigned char bits[16];
    for (std::size_t got = 0; got < sizeof(bits);) {
        // getrandom may give fewer bytes than asked for, or -1; only bytes received move the
        // position on.
        const ssize_t read = ::getrandom(bits + got, sizeof(bits) - got, 0);
        if (read > 0) got += static_cast<std::size_t>(read);
        // Only a signal can interrupt it: the kernel's generator is ready once the system runs.
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    id.reserve(2 * sizeof(bits));
    for (unsigned char byte : bits) {
        id.push_back(kDigits[byte >> 4]);
        id.push_back(kDigits[byte & 0xF]);
    }
    return id;
}

}  // namespace

std::string NewBatchId() {
    static const std::string run = newRunId();
    static std::atomic<std::uint64_t> next = 0;
    return run + ":" + std::to_string(next++);
}

ChargeMark MarkOf(std::string_view batch) {
    const std::size_t colon = batch.rfind(':');
    std::uint64_t number = 0;
    if (colon != std::string_view::npos) {
        std::from_chars(batch.data() + colon + 1, batch.data() + batch.size(), number);
    }
    const std::string_view run = batch.substr(0, colon);
    // Batch number 200 goes to the run's hash 3 (200 / 64), field 8 (200 % 64).
    return {std::string(kChargeMarkerPrefix) + std::string(run) + ":" +
                std::to_string(number / kMarksPerHash),
            std::to_string(number % kMarksPerHash)};
}

}  // namespace skerro::repository
