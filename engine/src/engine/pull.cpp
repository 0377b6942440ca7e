// The pull: one posterior sample, every arm scored, the first strictly best
// active and not excluded arm chosen, written as the pull result JSON.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "common/internal_failure.hpp"
#include "engine/bandit_engine_core.hpp"
#include "features/feature_matrix.hpp"
#include "json/json_writer.hpp"
#include "linalg/dense_ops.hpp"

namespace velmora {

namespace {

double exploration_scale(const std::string& mode) {
    if (mode == "maximize") return 0.5;
    if (mode == "explore") return 1.5;
    return 1.0;
}

// Exclusion lists are usually a handful of ids: scan those, sort the rest.
class ExclusionSet {
public:
    ExclusionSet(std::span<const std::int32_t> ids, std::vector<std::int64_t>& storage)
        : ids_(storage) {
        ids_.assign(ids.begin(), ids.end());
        sorted_ = ids_.size() > 8;
        if (sorted_) std::sort(ids_.begin(), ids_.end());
    }
    bool contains(std::int64_t id) const {
        if (sorted_) return std::binary_search(ids_.begin(), ids_.end(), id);
        return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    }

private:
    std::vector<std::int64_t>& ids_;
    bool sorted_;
};

}  // namespace

EngineResult<std::string> BanditEngineCore::pull(std::optional<std::uint64_t> query_length,
                                                 std::span<const std::int32_t> exclude_ids) {
    EngineState& st = state_;
    if (st.num_arms == 0) return engine_error("No arms available");
    const std::uint64_t d = st.dimensions;
    const std::uint64_t width = st.index_map.feature_width();
    // Context values would land in another arm's row: refuse before drawing.
    if (d != width) {
        return engine_error("dimensions " + std::to_string(d) +
                            " do not match the feature width " + std::to_string(width));
    }
    const double scale = exploration_scale(st.optimization_mode);

    normals_ = rng_.fill_standard_normal(d);
    sample_ = cholesky_sample(st.theta, st.cholesky, normals_, scale, d);

    const double query_term =
        query_length ? std::log(static_cast<double>(std::max<std::uint64_t>(*query_length, 1)))
                     : 0.0;
    EngineStatus written =
        write_context_features(st.feature_matrix, st.arm_identities, st.index_map,
                               st.arm_latencies, st.avg_latency_last_n, query_term, d);
    if (!written) return failed(std::move(written).error());

    const std::size_t m = st.arm_identities.size();
    scores_ = mat_vec(st.feature_matrix, m, d, sample_);
    check_index("pull scores", m - 1, scores_.size());

    const ExclusionSet excluded(exclude_ids, excluded_);
    double best = -std::numeric_limits<double>::infinity();
    std::size_t chosen = m;
    std::string members;
    std::vector<std::size_t> member_arms;  // first candidate index per distinct id
    for (std::size_t k = 0; k < m; ++k) {
        const std::int64_t id = st.arm_identities[k].arm_id;
        if (excluded.contains(id) || !st.active_arm_ids.contains(id)) continue;
        bool merged = false;
        if (st.has_shared_arm_ids) {
            for (std::size_t& first : member_arms) {
                if (st.arm_identities[first].arm_id == id) {
                    first = k;  // the later candidate's score replaces the earlier
                    merged = true;
                    break;
                }
            }
        }
        if (!merged) member_arms.push_back(k);
        if (scores_[k] > best) {
            best = scores_[k];
            chosen = k;
        }
    }
    if (chosen == m) return engine_error("All arms excluded or inactive");

    std::string out;
    out.reserve(48 + member_arms.size() * 32);
    out.append("{\"arm_index\":");
    json::append_integer(out, chosen);
    out.append(",\"arm_id\":");
    json::append_integer(out, st.arm_identities[chosen].arm_id);
    out.append(",\"scores\":{");
    bool first_member = true;
    for (const std::size_t k : member_arms) {
        if (!first_member) out.push_back(',');
        first_member = false;
        out.push_back('"');
        json::append_integer(out, st.arm_identities[k].arm_id);
        out.append("\":");
        json::append_number_or_null(out, scores_[k]);
    }
    out.append("}}");
    return out;
}

}  // namespace velmora
