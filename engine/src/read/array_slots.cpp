// Counting the commas of a number array, with SSE2 where it is available
// (every x86-64 processor) and byte by byte elsewhere and at the edges.
#include "read/array_slots.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::json {

namespace {

enum class Byte { plain, comma, open, close, refusal };

inline Byte classify(char c) {
    switch (c) {
        case ',': return Byte::comma;
        case '[': return Byte::open;
        case ']': return Byte::close;
        case '"':
        case '{':
        case '}': return Byte::refusal;
        default: return Byte::plain;
    }
}

}  // namespace

std::size_t count_array_slots(const char* p, const char* const end, const int inner_depth) {
    // A number takes at least two bytes with its comma or bracket, which
    // bounds the count for any text, however many commas it holds.
    const std::size_t most = static_cast<std::size_t>(end - p) / 2 + 1;
    std::size_t commas = 0;
    int depth = 0;  // of the arrays open inside the counted one
    // One byte of any kind; true when the count is over.
    const auto step = [&](char c) {
        switch (classify(c)) {
            case Byte::plain: return false;
            case Byte::comma: ++commas; return false;
            case Byte::open: return ++depth > inner_depth;
            case Byte::close: return depth-- == 0;
            case Byte::refusal: return true;
        }
        return true;
    };
#if defined(__SSE2__)
    // Brackets and braces differ from each other by 0x20 at most once set:
    // '[' | 0x20 is '{', ']' | 0x20 is '}'.
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i open_brace = _mm_set1_epi8('{');
    const __m128i close_brace = _mm_set1_epi8('}');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i zero = _mm_setzero_si128();
    // Commas are summed per byte lane (a match is -1, so subtracting adds
    // one) and the lanes added up before any of them can reach 256.
    __m128i lanes = zero;
    int in_lanes = 0;
    const auto flush = [&] {
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        commas += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                  static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        lanes = zero;
        in_lanes = 0;
    };
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i folded = _mm_or_si128(bytes, case_bit);
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, open_brace),
                                      _mm_cmpeq_epi8(folded, close_brace)),
                         _mm_cmpeq_epi8(bytes, quote));
        if (_mm_movemask_epi8(special) != 0) {
            flush();
            for (const char* const stop = p + 16; p != stop; ++p) {
                if (step(*p)) return std::min(commas + 1, most);
            }
            continue;
        }
        lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, comma));
        p += 16;
        if (++in_lanes == 255) flush();
    }
    flush();
#endif
    for (; p != end; ++p) {
        if (step(*p)) break;
    }
    return std::min(commas + 1, most);
}

}  // namespace velmora::json
