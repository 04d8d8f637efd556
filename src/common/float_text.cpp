#include "common/float_text.h"

#include <charconv>
#include <cmath>

namespace skerro {

void AppendFloat(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    // The longest shortest fixed form of a double is about 330 bytes (the smallest denormal,
    // 5e-324, has 323 zeros after the point).
    char buffer[400];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

std::string FormatFloat(double value) {
    std::string text;
    AppendFloat(text, value);
    return text;
}

}  // namespace skerro
