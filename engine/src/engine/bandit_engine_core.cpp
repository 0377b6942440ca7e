// Construction and update of the engine from sync documents.
#include "engine/bandit_engine_core.hpp"

#include <type_traits>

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
    EngineResult<EngineState> state = read_state(bandit_json);
    if (!state) return failed(std::move(state).error());
    const std::uint64_t effective_seed =
        seed ? *seed : RandomSource::default_seed(state.value().name, state.value().bandit_id);
    return BanditEngineCore(std::move(state).value(), RandomSource::from_seed(effective_seed));
}

EngineStatus BanditEngineCore::update_from_sync(std::string_view bandit_json) {
    EngineResult<EngineState> state = read_state(bandit_json);
    if (!state) return failed(std::move(state).error());
    state_ = std::move(state).value();
    return Success{};
}

}  // namespace velmora
