#include "logger/iso_time.h"

#include <cstdio>
#include <cstdlib>

namespace skerro::logger {
namespace {

// The date, time and zone change only from one second to the next, and converting to local time
// is the costly part, so each thread keeps the text of the last second it formatted.
struct SecondText {
    std::time_t second = -1;
    char dateTime[64] = {};  // "2024-03-05T14:07:09"
    char zone[32] = {};      // "Z" or "+0100"
};

void fill(SecondText& text, std::time_t second) {
    std::tm local{};
    localtime_r(&second, &local);
    std::snprintf(text.dateTime, sizeof(text.dateTime), "%04d-%02d-%02dT%02d:%02d:%02d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    long offsetMinutes = local.tm_gmtoff / 60;
    if (offsetMinutes == 0) {
        std::snprintf(text.zone, sizeof(text.zone), "Z");
    } else {
        long magnitude = std::labs(offsetMinutes);
        std::snprintf(text.zone, sizeof(text.zone), "%c%02ld%02ld", offsetMinutes < 0 ? '-' : '+',
                      magnitude / 60, magnitude % 60);
    }
    text.second = second;
}

}  // namespace

void AppendIsoTime(std::string& out, const timespec& when) {
    thread_local SecondText cached;
    if (cached.second != when.tv_sec) fill(cached, when.tv_sec);
    auto millis = static_cast<int>(when.tv_nsec / 1'000'000);
    out += cached.dateTime;
    out += '.';
    out += static_cast<char>('0' + millis / 100);
    out += static_cast<char>('0' + millis / 10 % 10);
    out += static_cast<char>('0' + millis % 10);
    out += cached.zone;
}

}  // namespace skerro::logger
