// The text form of a finite double used everywhere the engine writes one:
// shortest round-trip digits, placed by the decimal exponent (plain with at
// least one fractional digit for exponents -5..15, scientific otherwise).
#pragma once

#include <string>

namespace velmora::json {

// Precondition: x is finite.
void append_double_text(std::string& out, double x);

}  // namespace velmora::json
