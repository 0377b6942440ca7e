// ArmLatencies: each arm id's latest avg_latency_last_n (value or none).
// A flat sorted array: nothing iterates the map, and a lookup is a binary
// search.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

class ArmLatencies {
public:
    using Entry = std::pair<std::int64_t, std::optional<double>>;

    ArmLatencies() = default;
    // Entries in strictly ascending id order.
    explicit ArmLatencies(std::vector<Entry> sorted_entries) : entries_(std::move(sorted_entries)) {}

    // Replaces any earlier entry for the same id.
    void set(std::int64_t arm_id, std::optional<double> latency) {
        auto it = lower(arm_id);
        if (it != entries_.end() && it->first == arm_id) {
            it->second = latency;
        } else {
            entries_.insert(it, {arm_id, latency});
        }
    }

    // The stored entry, or nullptr when the id has none.
    const std::optional<double>* find(std::int64_t arm_id) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), arm_id,
                                   [](const Entry& e, std::int64_t id) { return e.first < id; });
        if (it != entries_.end() && it->first == arm_id) return &it->second;
        return nullptr;
    }

    // The latency of the id when it has an entry holding a value.
    std::optional<double> latency_of(std::int64_t arm_id) const {
        const std::optional<double>* entry = find(arm_id);
        return entry ? *entry : std::nullopt;
    }

    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry>::iterator lower(std::int64_t arm_id) {
        return std::lower_bound(entries_.begin(), entries_.end(), arm_id,
                                [](const Entry& e, std::int64_t id) { return e.first < id; });
    }
    std::vector<Entry> entries_;
};

}  // namespace velmora
