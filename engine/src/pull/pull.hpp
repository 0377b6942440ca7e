// The pull: one Thompson-sampling decision over an engine state, and the
// working arrays it reuses from one pull to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "linalg/random_source.hpp"
#include "state/engine_state.hpp"
#include "write/score_members.hpp"

namespace velmora {

// Kept between pulls so that a pull allocates nothing once they have grown.
class PullWorkspace {
public:
    // Room a caller may fill with the exclusion ids of its next pull.
    std::vector<std::int32_t>& exclusion_buffer() { return exclusion_buffer_; }
    // Lets go of the exclusion buffers once a list longer than this has
    // grown them; every pull does so at its end, and a caller whose
    // conversion failed half way should too.
    static constexpr std::size_t kept_exclusion_ids = 4096;
    void release_long_exclusion_buffers() noexcept;

private:
    friend EngineResult<std::string_view> pull(EngineState&, RandomSource&, PullWorkspace&,
                                               std::optional<std::uint64_t>,
                                               std::span<const std::int32_t>);
    std::vector<double> normals_;
    std::vector<double> sample_;
    std::vector<double> scores_;
    std::vector<std::int32_t> excluded_;  // sorted copy of a long exclusion list
    std::vector<std::int32_t> exclusion_buffer_;
    std::vector<std::uint32_t> candidates_;  // when some are excluded
    std::vector<std::uint32_t> latest_with_id_;
    std::vector<std::uint32_t> members_;  // when some arms share an id
    json::ScoreMemberWriter member_writer_;
    std::string result_;
};

// Advances `rng` and rewrites the context columns of the state's feature
// matrix; the text stays valid until the next pull with `work`.
EngineResult<std::string_view> pull(EngineState& state, RandomSource& rng, PullWorkspace& work,
                                    std::optional<std::uint64_t> query_length,
                                    std::span<const std::int32_t> exclude_ids);

}  // namespace velmora
