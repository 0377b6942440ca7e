// Construction and update of the engine from sync documents; the pull and
// the export are those of pull/ and write/.
#include "engine/bandit_engine_core.hpp"

#include <type_traits>

#include "common/floating_point_environment.hpp"
#include "common/kernels.hpp"
#include "write/arms_export.hpp"

namespace velmora {

// An update must not be able to fail half way through replacing the state.
static_assert(std::is_nothrow_move_assignable_v<EngineState>);
static_assert(std::is_nothrow_move_constructible_v<EngineState>);

namespace {

EngineResult<EngineState> read_state(std::string_view bandit_json) {
    Outcome<BanditSync, std::string> sync = parse_bandit_sync(bandit_json);
    if (!sync) return engine_error(std::move(sync).error());
    return build_engine_state(std::move(sync).value());
}

}  // namespace

EngineResult<BanditEngineCore> BanditEngineCore::create(std::string_view bandit_json,
                                                        std::optional<std::uint64_t> seed) {
    const EngineFloatingPoint environment;
    // A refused VELMORA_KERNELS fails every construction, before the
    // document is read, so that no engine exists to run a kernel it lacks.
    (void)chosen_kernels();
    EngineResult<EngineState> state = read_state(bandit_json);
    if (!state) return failed(std::move(state).error());
    const std::uint64_t effective_seed =
        seed ? *seed : RandomSource::default_seed(state.value().name, state.value().bandit_id);
    return BanditEngineCore(std::move(state).value(), RandomSource::from_seed(effective_seed));
}

EngineStatus BanditEngineCore::update_from_sync(std::string_view bandit_json) {
    const EngineFloatingPoint environment;
    EngineResult<EngineState> state = read_state(bandit_json);
    if (!state) return failed(std::move(state).error());
    state_ = std::move(state).value();
    return Success{};
}

EngineResult<std::string_view> BanditEngineCore::pull(std::optional<std::uint64_t> query_length,
                                                      std::span<const std::int32_t> exclude_ids) {
    const EngineFloatingPoint environment;
    return velmora::pull(state_, rng_, work_, query_length, exclude_ids);
}

std::string BanditEngineCore::get_arms_json() const {
    // The latencies' texts compare doubles, which denormals-are-zero would
    // change.
    const EngineFloatingPoint environment;
    return arms_json(state_.arm_identities, state_.active_arm_ids, state_.arm_latencies);
}

}  // namespace velmora
