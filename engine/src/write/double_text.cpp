// The shortest digits (those that read back as the same double, the nearest
// to it when several are as short) come from the Dragonbox algorithm of the
// vendored excerpt of fmt; only their placement is ours (text_placement.hpp).
// This file holds the portable way of making the chars and the choice of
// kernel table; the C++ tests check every kernel against std::to_chars.
#include "write/double_text.hpp"

#include <bit>
#include <cstring>
#include <iterator>
#include <string>

#include "common/internal_failure.hpp"
#include "write/shortest_digits.hpp"
#include "write/text_kernels.hpp"
#include "write/text_placement.hpp"

namespace velmora::json {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the chars are stored from the lowest byte of a register up");

// Sixteen chars in one 128-bit integer, the first in its lowest byte.
struct PortableLanes {
    using Chars = unsigned __int128;
    static constexpr Chars kZeros =
        static_cast<Chars>(0x3030303030303030) << 64 | 0x3030303030303030;

    // The eight decimal digits of value < 10^8 as chars, the first in the
    // lowest byte: split in halves, quarters and single digits by
    // multiplications with reciprocals, each part in its own bytes of one
    // word (correct for every value below 10^8, as the tests check).
    static std::uint64_t eight_digits(std::uint64_t value) {
        const std::uint64_t halves = value + (0x100000000 - 10000) * ((value * 0x68db8bb) >> 40);
        const std::uint64_t quarters =
            halves + (0x10000 - 100) * (((halves * 0x147b) >> 19) & 0x7f0000007f);
        const std::uint64_t digits =
            quarters + (0x100 - 10) * (((quarters * 0x67) >> 10) & 0xf000f000f000f);
        return __builtin_bswap64(digits) + 0x3030303030303030;
    }
    static Chars sixteen_digits(std::uint64_t high8, std::uint64_t low8) {
        return static_cast<Chars>(eight_digits(high8)) | static_cast<Chars>(eight_digits(low8)) << 64;
    }
    // The chars of x from the k-th on (-8 <= k < 32), '0' outside x.
    static Chars from(Chars x, int k) {
        const Chars shifted = k >= 16 ? 0 : k >= 0 ? x >> (8 * k) : x << (-8 * k);
        return shifted | kZeros;
    }
    // The 16 chars from the s-th of the 17 digits `top`, x (0 <= s <= 16).
    static Chars leading(Chars x, int s, std::uint64_t top) {
        return from(x, s - 1) | (s == 0 ? top : 0);
    }
    static void store(char* w, Chars chars) { std::memcpy(w, &chars, sizeof chars); }
};

char* portable_place_digits(char* w, std::uint64_t significand, int exponent, bool negative) {
    return place_digits<PortableLanes>(w, significand, exponent, negative);
}

char* portable_place_members(char* w, const IntegerKeyText* keys, const std::uint32_t* arms,
                             const ShortestDigits* digits, std::size_t count) {
    return place_members<PortableLanes>(w, keys, arms, digits, count);
}

// Indexed by TextKernel; the registry says which of them this processor runs.
const TextKernelFunctions* const kTextKernels[] = {
    &portable_text_kernel,
#ifdef VELMORA_SSSE3_TEXT_KERNEL
    &ssse3_text_kernel,
#else
    nullptr,
#endif
};

}  // namespace

const TextKernelFunctions portable_text_kernel{portable_place_digits, portable_place_members};

const TextKernelFunctions& text_kernel_functions(TextKernel kernel) {
    const auto index = static_cast<std::size_t>(kernel);
    check_index("text kernels", index, std::size(kTextKernels));
    const TextKernelFunctions* functions = kernel_supported(kernel) ? kTextKernels[index] : nullptr;
    if (functions == nullptr) {
        raise_internal_failure(std::string("the ") + text_kernel_name(kernel) +
                               " text kernel does not run on this processor");
    }
    return *functions;
}

ShortestDigits shortest_digits(double x) { return find_shortest_digits(x); }

char* write_double_text_with(TextKernel kernel, char* out, double x) {
    const ShortestDigits digits = find_shortest_digits(x);
    return text_kernel_functions(kernel).place_digits(out, digits.significand, digits.exponent,
                                                      digits.negative);
}

char* write_double_text(char* out, double x) {
    return write_double_text_with(best_text_kernel(), out, x);
}

}  // namespace velmora::json
