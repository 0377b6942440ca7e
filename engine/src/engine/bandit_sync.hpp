// BanditSync and ArmSync: the sync document and one of its arms, as read
// from JSON text by parse_bandit_sync. Reading relates no field to another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.hpp"

namespace velmora {

struct ArmSync {
    std::int64_t arm_id = 0;
    std::string model_name;
    std::string model_provider;
    std::string system_prompt;
    bool is_prompt_templated = false;
    bool is_active = true;
    std::optional<double> avg_latency_last_n;
};

struct BanditSync {
    std::int64_t bandit_id = 0;
    std::string name;
    std::vector<double> theta;
    std::vector<double> cholesky;  // row-major, flattened from either shape
    std::uint64_t dimensions = 0;
    std::string optimization_mode;
    std::optional<double> avg_latency_last_n;
    std::vector<ArmSync> arms;
};

std::string default_optimization_mode();

// The whole document, or the complete error message with its position.
Outcome<BanditSync, std::string> parse_bandit_sync(std::string_view text);

}  // namespace velmora
