// The ways of placing digits as text (one per instruction set, chosen at
// run time; all give the same bytes), as tables of entry points. Internal to
// the text writers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "write/double_text.hpp"

namespace velmora::json {

struct IntegerKeyText;

struct TextKernelFunctions {
    // The text of significand * 10^exponent at out (room for max_double_text).
    char* (*place_digits)(char* out, std::uint64_t significand, int exponent, bool negative);
    // For each member i: keys[arms[i]], then the text of digits[i].
    char* (*place_members)(char* out, const IntegerKeyText* keys, const std::uint32_t* arms,
                           const ShortestDigits* digits, std::size_t count);
};

extern const TextKernelFunctions portable_text_kernel;
#ifdef VELMORA_SSSE3_TEXT_KERNEL
// Built for SSSE3: to be called only where the processor has it.
extern const TextKernelFunctions ssse3_text_kernel;
#endif

// The entry points of a supported kernel; an unsupported one is an internal
// failure.
const TextKernelFunctions& text_kernel_functions(TextKernel kernel);

}  // namespace velmora::json
