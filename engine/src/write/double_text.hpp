// The text form of a finite double used everywhere the engine writes one:
// shortest round-trip digits, placed by the decimal exponent (plain with at
// least one fractional digit for exponents -5..15, scientific otherwise).
#pragma once

#include <cstdint>
#include <string>

#include "common/kernels.hpp"

namespace velmora::json {

// The longest text of a double: sign, 17 digits, point, "e-324".
inline constexpr int longest_double_text = 24;
// The room write_double_text needs at its output: it copies fixed-size
// blocks and may write past the end of the text it returns.
inline constexpr int max_double_text = 48;

// The shortest digits of a double: x = significand * 10^exponent with no
// trailing zeros in the significand (0 for a zero of either sign); for NaN
// and the infinities, `finite` is false and nothing else is set.
struct ShortestDigits {
    std::uint64_t significand;
    std::int32_t exponent;
    bool negative;
    bool finite;
};
ShortestDigits shortest_digits(double x);

// The ways of placing the digits as chars, chosen by the kernel registry:
// each gives the same bytes, the SSSE3 one in fewer instructions.
using velmora::TextKernel;

// Whether this processor can run the kernel.
inline bool text_kernel_supported(TextKernel kernel) { return kernel_supported(kernel); }
// The kernel the registry chose: what the writers use.
inline TextKernel best_text_kernel() { return chosen_kernels().text; }
inline const char* text_kernel_name(TextKernel kernel) { return kernel_name(kernel); }

// Writes the text of finite x at `out` (room for max_double_text chars) and
// returns the end.
char* write_double_text(char* out, double x);
// The same with the kernel named; an unsupported one is an internal failure.
char* write_double_text_with(TextKernel kernel, char* out, double x);

// Precondition: x is finite.
inline void append_double_text(std::string& out, double x) {
    char buf[max_double_text];
    out.append(buf, write_double_text(buf, x));
}

}  // namespace velmora::json
