// BanditSync and ArmSync: the sync document and one of its arms, as read
// from JSON text by parse_bandit_sync. Reading relates no field to another.
//
// The arms are held column-wise (ArmSyncs): their identities, with the texts
// in one store, become the engine's own without a copy; activity and
// latency are consumed when the state is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/outcome.hpp"
#include "features/arm_identity.hpp"
#include "features/arm_texts.hpp"

namespace velmora {

struct ArmSync {
    std::int64_t arm_id = 0;
    ArmText model_name;  // held by the document's ArmTexts
    ArmText model_provider;
    ArmText system_prompt;
    bool is_prompt_templated = false;
    bool is_active = true;
    std::optional<double> avg_latency_last_n;
};

// What an arm holds besides its identity.
struct ArmActivity {
    double latency = 0.0;  // when has_latency
    bool has_latency = false;
    bool is_active = true;
    bool is_prompt_templated = false;

    std::optional<double> avg_latency_last_n() const {
        return has_latency ? std::optional<double>(latency) : std::nullopt;
    }
};

class ArmSyncs {
public:
    std::size_t size() const { return identities.size(); }
    bool empty() const { return identities.empty(); }

    ArmSync operator[](std::size_t k) const {
        const ArmIdentity& id = identities[k];
        const ArmActivity& a = activities[k];
        return ArmSync{id.arm_id,           id.model_name, id.model_provider, id.system_prompt,
                       a.is_prompt_templated, a.is_active,   a.avg_latency_last_n()};
    }

    void push_back(const ArmSync& arm) {
        identities.push_back(
            ArmIdentity{arm.model_name, arm.model_provider, arm.system_prompt, arm.arm_id});
        activities.push_back(ArmActivity{arm.avg_latency_last_n.value_or(0.0),
                                         arm.avg_latency_last_n.has_value(), arm.is_active,
                                         arm.is_prompt_templated});
    }

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = ArmSync;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = ArmSync;

        const_iterator(const ArmSyncs* arms, std::size_t k) : arms_(arms), k_(k) {}
        ArmSync operator*() const { return (*arms_)[k_]; }
        const_iterator& operator++() {
            ++k_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return k_ == other.k_; }

    private:
        const ArmSyncs* arms_;
        std::size_t k_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    ArmTexts texts;  // every arm's texts
    std::vector<ArmIdentity> identities;
    std::vector<ArmActivity> activities;
};

struct BanditSync {
    std::int64_t bandit_id = 0;
    std::string name;
    std::vector<double> theta;
    std::vector<double> cholesky;  // row-major, flattened from either shape
    std::uint64_t dimensions = 0;
    std::string optimization_mode;
    std::optional<double> avg_latency_last_n;
    ArmSyncs arms;
};

std::string default_optimization_mode();

// The whole document, or the complete error message with its position.
Outcome<BanditSync, std::string> parse_bandit_sync(std::string_view text);

}  // namespace velmora
