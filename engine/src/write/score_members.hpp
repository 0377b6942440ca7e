// The members of the pull result's object of scores: for each member
// ,"<arm_id>":<score>, the score's text as write_double_text makes it, or
// null when it is not finite. The digits of all members are found first and
// placed afterwards, so that the two kinds of work do not wait on each
// other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "write/double_text.hpp"
#include "write/json_writer.hpp"

namespace velmora::json {

// The room `count` members need at the output: each member's text is at
// most ,"<20 chars>": and a number's longest text, and the fixed-size blocks
// the last one is written with may reach past its end by the room of a
// number's text (those of the others are overwritten by the next one).
inline constexpr std::size_t score_members_room(std::size_t count) {
    return count * (4 + max_integer_text + longest_double_text) + max_double_text;
}

struct TextKernelFunctions;

class ScoreMemberWriter {
public:
    ScoreMemberWriter();

    // Writes, for each index k in `arms` in order, keys[k] and the text of
    // scores[k] at out, which has score_members_room(arms.size()) chars;
    // returns the end. An index outside keys or scores is an
    // internal failure.
    char* write(char* out, std::span<const IntegerKeyText> keys, std::span<const double> scores,
                std::span<const std::uint32_t> arms) {
        return write_with(*best_, out, keys, scores, arms);
    }
    // The same with the kernel named.
    char* write_with(TextKernel kernel, char* out, std::span<const IntegerKeyText> keys,
                     std::span<const double> scores, std::span<const std::uint32_t> arms);

private:
    char* write_with(const TextKernelFunctions& kernel, char* out,
                     std::span<const IntegerKeyText> keys, std::span<const double> scores,
                     std::span<const std::uint32_t> arms);

    const TextKernelFunctions* best_;     // chosen once
    std::vector<ShortestDigits> digits_;  // one per member, kept between calls
};

}  // namespace velmora::json
