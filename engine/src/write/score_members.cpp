// The digits of every member first, then the texts with the chosen kernel.
#include "write/score_members.hpp"

#include <algorithm>

#include "common/internal_failure.hpp"
#include "write/shortest_digits.hpp"
#include "write/text_kernels.hpp"

namespace velmora::json {

ScoreMemberWriter::ScoreMemberWriter() : best_(&text_kernel_functions(best_text_kernel())) {}

char* ScoreMemberWriter::write_with(TextKernel kernel, char* out,
                                    std::span<const IntegerKeyText> keys,
                                    std::span<const double> scores,
                                    std::span<const std::uint32_t> arms) {
    return write_with(text_kernel_functions(kernel), out, keys, scores, arms);
}

char* ScoreMemberWriter::write_with(const TextKernelFunctions& functions, char* out,
                                    std::span<const IntegerKeyText> keys,
                                    std::span<const double> scores,
                                    std::span<const std::uint32_t> arms) {
    if (digits_.size() < arms.size()) digits_.resize(arms.size());
    const std::size_t limit = std::min(keys.size(), scores.size());
    ShortestDigits* const digits = digits_.data();
    for (std::size_t i = 0; i < arms.size(); ++i) {
        check_index("score members", arms[i], limit);
        digits[i] = find_shortest_digits(scores[arms[i]]);
    }
    return functions.place_members(out, keys.data(), arms.data(), digits, arms.size());
}

}  // namespace velmora::json
