// ArmIdentity: the slice of an arm that the feature encoding needs. Its
// texts are handles into the ArmTexts store that read them, which the engine
// state keeps beside the identities.
#pragma once

#include <cstdint>

#include "features/arm_texts.hpp"

namespace velmora {

struct ArmIdentity {
    ArmText model_name;
    ArmText model_provider;
    ArmText system_prompt;
    std::int64_t arm_id = 0;
};

}  // namespace velmora
