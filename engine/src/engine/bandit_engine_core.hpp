// BanditEngineCore: all Bayesian state for one bandit (the state derived
// from the latest sync document, plus a random source that outlives
// updates) and the operations on it: construction, update, pull, export.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "linalg/random_source.hpp"
#include "pull/pull.hpp"
#include "state/engine_state.hpp"

namespace velmora {

class BanditEngineCore {
public:
    // Reads the document and seeds the random source from `seed`, or from
    // the document's name and bandit_id when there is none.
    static EngineResult<BanditEngineCore> create(std::string_view bandit_json,
                                                 std::optional<std::uint64_t> seed);

    // Replaces everything but the random source, or nothing on failure.
    EngineStatus update_from_sync(std::string_view bandit_json);

    // One Thompson-sampling decision as the pull result JSON; the text stays
    // valid until the next call on this engine.
    EngineResult<std::string_view> pull(std::optional<std::uint64_t> query_length,
                                        std::span<const std::int32_t> exclude_ids);

    // Room a caller may fill with the exclusion ids of its next pull, so that
    // converting them allocates nothing once it has grown.
    std::vector<std::int32_t>& exclusion_buffer() { return work_.exclusion_buffer(); }
    static constexpr std::size_t kept_exclusion_ids = PullWorkspace::kept_exclusion_ids;
    void release_long_exclusion_buffers() noexcept { work_.release_long_exclusion_buffers(); }

    // The arms metadata JSON array, in document order.
    std::string get_arms_json() const;

    const EngineState& state() const { return state_; }
    const RandomSource& rng() const { return rng_; }

private:
    BanditEngineCore(EngineState state, RandomSource rng)
        : state_(std::move(state)), rng_(rng) {}

    EngineState state_;
    RandomSource rng_;
    PullWorkspace work_;
};

}  // namespace velmora
