// ArmIdentity: the slice of an arm that the feature encoding needs.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

struct ArmIdentity {
    std::string model_name;
    std::string model_provider;
    std::string system_prompt;
    std::int64_t arm_id = 0;
};

}  // namespace velmora
