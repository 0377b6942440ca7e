// ArmIndexMap: dense column numbers for the distinct model configurations
// (model_name, model_provider) and system prompts of one arm list, in order
// of first appearance among the arms sorted by arm_id.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "features/arm_identity.hpp"
#include "features/column_keys.hpp"

namespace velmora {

class ArmIndexMap {
public:
    // Precondition: at least one identity. Keeps no reference to them.
    static ArmIndexMap from_arms(std::span<const ArmIdentity> identities);

    // The model column of the pair, or nothing when the pair is unknown.
    std::optional<std::size_t> model_index(std::string_view model_name,
                                           std::string_view model_provider) const;
    // Exact lookup in prompt_columns.
    std::optional<std::size_t> prompt_index(std::string_view system_prompt) const;

    std::size_t num_models() const { return num_models_; }
    std::size_t num_prompts() const { return num_prompts_; }
    std::size_t feature_width() const { return feature_width_; }

private:
    std::unordered_map<ModelKey, std::size_t, ModelKeyHash, ModelKeyEqual> model_columns_;
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> prompt_columns_;
    std::size_t num_models_ = 0;
    std::size_t num_prompts_ = 0;
    std::size_t feature_width_ = 0;
};

}  // namespace velmora
