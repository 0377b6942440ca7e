// PullLayout: what every pull needs that depends only on the document,
// worked out once when the state is built, so the hot path does no lookups:
// the exploration scale, each arm's id as a member name, the active arms,
// and the first arm sharing each arm's id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "features/arm_id_set.hpp"
#include "features/arm_identity.hpp"
#include "write/json_writer.hpp"

namespace velmora {

struct PullLayout {
    // From optimization_mode: "maximize" 0.5, "explore" 1.5, else 1.0.
    double exploration_scale = 1.0;
    // Per arm, in document order: ,"<arm_id>":
    std::vector<json::IntegerKeyText> keys;
    // The arms whose id is active, in document order: the candidates of a
    // pull that excludes nothing.
    std::vector<std::uint32_t> active_arms;
    // Whether two arms have the same arm_id; only then, per arm, the first
    // arm with its id, by which pulls merge candidates.
    bool shared_ids = false;
    std::vector<std::uint32_t> first_with_id;
};

// From the document's optimization_mode, the arms in document order, the
// active ids and how many distinct ids the arms have.
PullLayout plan_pulls(std::string_view optimization_mode, std::span<const ArmIdentity> arms,
                      const ArmIdSet& active_arm_ids, std::size_t distinct_ids);

}  // namespace velmora
