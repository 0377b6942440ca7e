// ArmIdSet: the ids of the active arms. A flat sorted array: arm lists are
// small and the set is only ever asked for membership.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora {

class ArmIdSet {
public:
    void insert(std::int64_t id) {
        auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
        if (it == ids_.end() || *it != id) ids_.insert(it, id);
    }
    bool contains(std::int64_t id) const {
        return std::binary_search(ids_.begin(), ids_.end(), id);
    }

private:
    std::vector<std::int64_t> ids_;
};

}  // namespace velmora
