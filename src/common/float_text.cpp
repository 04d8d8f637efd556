#include "common/float_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace skerro {
namespace {

// Writes the significant digits `digits` with the decimal point after `integerDigits` of them,
// adding zeros on either side where the point falls outside the digits.
void appendPlain(std::string& out, std::string_view digits, int integerDigits) {
    const auto count = static_cast<int>(digits.size());
    if (integerDigits <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-integerDigits), '0');
        out += digits;
    } else if (integerDigits >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(integerDigits - count), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(integerDigits));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(integerDigits));
    }
}

}  // namespace

void AppendFloat(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    // The shortest digits come from the scientific form: the fixed form of a large number would
    // give the exact value of the double (1e23 as 99999999999999991611392) rather than the
    // fewest digits that read back.
    char buffer[32];  // "-d.dddddddddddddddde-ddd" at most
    const char* end =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string_view exponentText = text.substr(e + 1);
    if (exponentText.front() == '+') exponentText.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
    // The digits without the point: the first, then those after the point.
    char digits[20];
    std::size_t count = 0;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits[count++] = c;
    }
    appendPlain(out, std::string_view(digits, count), exponent + 1);
}

std::string FormatFloat(double value) {
    std::string text;
    AppendFloat(text, value);
    return text;
}

}  // namespace skerro
