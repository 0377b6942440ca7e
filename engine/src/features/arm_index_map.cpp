// Column numbering of model configurations and prompts: first appearance in
// arm_id order, so the columns do not depend on how the document lists arms
// with distinct ids.
#include "features/arm_index_map.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

ArmIndexMap ArmIndexMap::from_arms(std::span<const ArmIdentity> identities) {
    ArmIndexMap map;
    const auto take = [&map](const ArmIdentity& identity) {
        const std::string_view name = identity.model_name;
        const std::string_view provider = identity.model_provider;
        if (map.model_columns_.find(ModelKeyView{name, provider}) == map.model_columns_.end()) {
            const std::size_t column = map.model_columns_.size();
            map.model_columns_.emplace(ModelKey{std::string(name), std::string(provider)}, column);
        }
        const std::string_view prompt = identity.system_prompt;
        if (map.prompt_columns_.find(prompt) == map.prompt_columns_.end()) {
            const std::size_t column = map.prompt_columns_.size();
            map.prompt_columns_.emplace(std::string(prompt), column);
        }
    };
    const auto by_id = [](const ArmIdentity& a, const ArmIdentity& b) { return a.arm_id < b.arm_id; };
    if (std::is_sorted(identities.begin(), identities.end(), by_id)) {
        // Already in id order (ties in document order): no sort, no copy.
        for (const ArmIdentity& identity : identities) take(identity);
    } else {
        std::vector<const ArmIdentity*> order;
        order.reserve(identities.size());
        for (const ArmIdentity& identity : identities) order.push_back(&identity);
        // Stable: arms sharing an id are walked in document order.
        std::stable_sort(order.begin(), order.end(),
                         [&](const ArmIdentity* a, const ArmIdentity* b) { return by_id(*a, *b); });
        for (const ArmIdentity* identity : order) take(*identity);
    }
    map.num_models_ = map.model_columns_.size();
    map.num_prompts_ = map.prompt_columns_.size();
    map.feature_width_ = 3 * map.num_models_ + map.num_prompts_;
    return map;
}

std::optional<std::size_t> ArmIndexMap::model_index(std::string_view model_name,
                                                    std::string_view model_provider) const {
    if (model_columns_.empty()) return std::nullopt;
    const auto it = model_columns_.find(ModelKeyView{model_name, model_provider});
    if (it == model_columns_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> ArmIndexMap::prompt_index(std::string_view system_prompt) const {
    if (prompt_columns_.empty()) return std::nullopt;
    const auto it = prompt_columns_.find(system_prompt);
    if (it == prompt_columns_.end()) return std::nullopt;
    return it->second;
}

}  // namespace velmora
