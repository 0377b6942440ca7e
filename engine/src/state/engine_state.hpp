// EngineState: everything an engine derives from its latest sync document,
// and build_engine_state, which derives it. Construction and update both
// build one completely before anything is replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/engine_error.hpp"
#include "features/arm_id_set.hpp"
#include "features/arm_identity.hpp"
#include "features/arm_index_map.hpp"
#include "features/arm_latencies.hpp"
#include "features/arm_texts.hpp"
#include "features/feature_matrix.hpp"
#include "linalg/factor_panels.hpp"
#include "read/bandit_sync.hpp"
#include "state/pull_layout.hpp"

namespace velmora {

// Each fact is held once: the document's dimensions are the factor's (the
// state is refused unless they equal the feature width), its number of arms
// the length of arm_identities, and its optimization_mode lives on as the
// pull layout's exploration scale, the only use it has.
struct EngineState {
    std::int64_t bandit_id = 0;
    std::string name;
    std::vector<double> theta;
    FactorPanels factor;  // the document's cholesky, as the sample reads it
    std::optional<double> avg_latency_last_n;
    ArmTexts arm_texts;                       // every text the identities hold
    std::vector<ArmIdentity> arm_identities;  // document order
    ArmIndexMap index_map;
    // One row of feature_width (= dimensions) positions per arm.
    FeatureMatrix feature_matrix;
    ArmIdSet active_arm_ids;
    ArmLatencies arm_latencies;
    PullLayout pull_layout;

    std::uint64_t dimensions() const { return factor.dimensions(); }
    std::uint64_t num_arms() const { return arm_identities.size(); }
};

// Moves the record's fields into a new state; "No arms in sync response"
// when the document has no arm.
EngineResult<EngineState> build_engine_state(BanditSync&& sync);

}  // namespace velmora
