// The SSSE3 way of making the chars of a score's text: the sixteen digits
// come out of SSE2 multiplications in one register (each half's eight in
// reverse order), and every window of them is one byte shuffle (pshufb)
// whose table also puts them back in order. The build compiles this file
// alone for SSSE3 (on x86-64, defining VELMORA_SSSE3_TEXT_KERNEL); it runs
// only where the processor says it has SSSE3. It gives the same bytes as the
// portable way.
#ifdef VELMORA_SSSE3_TEXT_KERNEL

#include <emmintrin.h>
#include <tmmintrin.h>

#include "write/text_kernels.hpp"
#include "write/text_placement.hpp"

namespace velmora::json {

namespace {

// The byte of the register that holds digit i (0 = first) of the sixteen.
constexpr int byte_of_digit(int i) { return i < 8 ? 7 - i : 23 - i; }

// Shuffle j + 8 takes the digits from the j-th on (j = -8 ... 31); a byte
// with its top bit set comes out zero.
struct Shuffles {
    alignas(16) signed char masks[40][16];
};
constexpr Shuffles make_shuffles() {
    Shuffles shuffles{};
    for (int j = -8; j < 32; ++j) {
        for (int i = 0; i < 16; ++i) {
            shuffles.masks[j + 8][i] = j + i >= 0 && j + i < 16
                                           ? static_cast<signed char>(byte_of_digit(j + i))
                                           : static_cast<signed char>(-128);
        }
    }
    return shuffles;
}
constexpr Shuffles kShuffles = make_shuffles();

struct Ssse3Lanes {
    using Chars = __m128i;

    static __m128i shuffle(int j) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.masks[j + 8]));
    }
    static __m128i zeros() { return _mm_set1_epi8('0'); }

    // The digit values of high8 and low8 (each below 10^8): 4 + 4 digits
    // per half, then 2 + 2, then 1 + 1, each step one multiplication by a
    // reciprocal and one to put the quotient in the upper part.
    static __m128i sixteen_digits(std::uint64_t high8, std::uint64_t low8) {
        const __m128i v = _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(high8)),
                                             _mm_cvtsi64_si128(static_cast<long long>(low8)));
        // Per half: [last 4, first 4] in its two 32-bit lanes.
        const __m128i q4 =
            _mm_srli_epi64(_mm_mul_epu32(v, _mm_set1_epi64x(0xd1b71759)), 45);  // / 10000
        const __m128i x4 = _mm_add_epi64(v, _mm_mul_epu32(q4, _mm_set1_epi64x(0x100000000 - 10000)));
        // Per 32-bit lane: [last 2, first 2] in its two 16-bit lanes.
        const __m128i q2 = _mm_srli_epi16(_mm_mulhi_epu16(x4, _mm_set1_epi32(5243)), 3);  // / 100
        const __m128i x2 = _mm_or_si128(_mm_sub_epi16(x4, _mm_mullo_epi16(q2, _mm_set1_epi32(100))),
                                        _mm_slli_epi32(q2, 16));
        // Per 16-bit lane: [last, first] in its two bytes. (The last factor
        // is hidden from the compiler, which would make five shifts and
        // subtractions of the one multiplication.)
        const __m128i q1 = _mm_srli_epi16(_mm_mullo_epi16(x2, _mm_set1_epi16(103)), 10);  // / 10
        __m128i up = _mm_set1_epi16(0x100 - 10);
        asm("" : "+x"(up));
        return _mm_add_epi16(x2, _mm_mullo_epi16(q1, up));
    }
    static __m128i from(__m128i x, int k) {
        return _mm_or_si128(_mm_shuffle_epi8(x, shuffle(k)), zeros());
    }
    static __m128i leading(__m128i x, int s, std::uint64_t top) {
        return _mm_or_si128(_mm_shuffle_epi8(x, shuffle(s - 1)),
                            _mm_insert_epi16(zeros(), static_cast<int>(0x3030 | top), 0));
    }
    static void store(char* w, __m128i chars) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), chars);
    }
};

char* ssse3_place_digits(char* w, std::uint64_t significand, int exponent, bool negative) {
    return place_digits<Ssse3Lanes>(w, significand, exponent, negative);
}

char* ssse3_place_members(char* w, const IntegerKeyText* keys, const std::uint32_t* arms,
                          const ShortestDigits* digits, std::size_t count) {
    return place_members<Ssse3Lanes>(w, keys, arms, digits, count);
}

}  // namespace

const TextKernelFunctions ssse3_text_kernel{ssse3_place_digits, ssse3_place_members};

}  // namespace velmora::json

#endif
