#pragma once

#include <string>

namespace skerro {

// Appends `value` in plain decimal notation with the fewest digits that read back to the same
// double, never with an exponent (1e21 gives "1000000000000000000000"). Not-a-number and the
// infinities are written "NaN", "+Inf" and "-Inf".
void AppendFloat(std::string& out, double value);

std::string FormatFloat(double value);

}  // namespace skerro
