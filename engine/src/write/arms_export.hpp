// The arms metadata export: one record per arm, in document order, with its
// activity and latency looked up by arm id.
#pragma once

#include <span>
#include <string>

#include "features/arm_id_set.hpp"
#include "features/arm_identity.hpp"
#include "features/arm_latencies.hpp"

namespace velmora {

std::string arms_json(std::span<const ArmIdentity> arms, const ArmIdSet& active_arm_ids,
                      const ArmLatencies& arm_latencies);

}  // namespace velmora
