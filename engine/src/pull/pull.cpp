// The pull: one posterior sample, every arm scored, the first strictly best
// active and not excluded arm chosen, written as the pull result JSON.
//
// The sample comes from the factor's panels and the scores from the sparse
// feature rows; both give exactly the results of the plain evaluation (the
// full dense products, summed in index order).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/correctly_rounded.hpp"
#include "common/internal_failure.hpp"
#include "pull/pull.hpp"
#include "write/json_writer.hpp"
#include "write/score_members.hpp"

namespace velmora {

namespace {

// Exclusion lists are usually a handful of ids: scan those, sort the rest.
class ExclusionSet {
public:
    ExclusionSet(std::span<const std::int32_t> ids, std::vector<std::int32_t>& storage)
        : ids_(ids), sorted_(ids.size() > 8) {
        if (sorted_) {
            storage.assign(ids.begin(), ids.end());
            std::sort(storage.begin(), storage.end());
            ids_ = storage;
        }
    }
    // The ids are compared widened to 64 bits, so an arm id outside the
    // 32-bit range is never excluded.
    bool contains(std::int64_t id) const {
        if (id < std::numeric_limits<std::int32_t>::min() ||
            id > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
        const auto narrow = static_cast<std::int32_t>(id);
        if (sorted_) return std::binary_search(ids_.begin(), ids_.end(), narrow);
        return std::find(ids_.begin(), ids_.end(), narrow) != ids_.end();
    }

private:
    std::span<const std::int32_t> ids_;
    bool sorted_;
};

void release_if_long(std::vector<std::int32_t>& ids) noexcept {
    if (ids.capacity() > PullWorkspace::kept_exclusion_ids) std::vector<std::int32_t>().swap(ids);
}

// Ends every pull, failed ones included.
struct ExclusionRelease {
    PullWorkspace& work;
    ~ExclusionRelease() { work.release_long_exclusion_buffers(); }
};

}  // namespace

void PullWorkspace::release_long_exclusion_buffers() noexcept {
    release_if_long(exclusion_buffer_);
    release_if_long(excluded_);
}

EngineResult<std::string_view> pull(EngineState& st, RandomSource& rng, PullWorkspace& work,
                                    std::optional<std::uint64_t> query_length,
                                    std::span<const std::int32_t> exclude_ids) {
    const ExclusionRelease release{work};
    if (st.arm_identities.empty()) return engine_error("No arms available");
    const std::uint64_t d = st.dimensions();
    // Construction refuses such a state; context values would land in
    // another arm's row.
    if (st.feature_matrix.width() != d) {
        raise_internal_failure("dimensions " + std::to_string(d) +
                               " do not match the feature width " +
                               std::to_string(st.feature_matrix.width()));
    }
    const PullLayout& layout = st.pull_layout;
    const std::size_t m = st.arm_identities.size();
    check_index("pull layout", m - 1, layout.keys.size());
    check_index("pull feature rows", m - 1, st.feature_matrix.rows().size());
    const double scale = layout.exploration_scale;

    // From here on the random source stays advanced, whatever happens next.
    work.normals_.resize(d);
    rng.fill_standard_normal_into(work.normals_);
    work.sample_.resize(d);
    st.factor.sample(work.sample_, st.theta, work.normals_, scale);

    const double query_term =
        query_length ? correctly_rounded::ln(static_cast<double>(std::max<std::uint64_t>(*query_length, 1)))
                     : 0.0;
    work.scores_.resize(m);
    st.feature_matrix.score(work.sample_, query_term, work.scores_);

    // The candidates: the active arms, less the excluded ones.
    std::span<const std::uint32_t> candidates = layout.active_arms;
    if (!exclude_ids.empty()) {
        const ExclusionSet excluded(exclude_ids, work.excluded_);
        work.candidates_.resize(candidates.size());
        std::size_t kept = 0;
        for (const std::uint32_t k : candidates) {
            check_index("pull candidates", k, m);
            work.candidates_[kept] = k;
            kept += excluded.contains(st.arm_identities[k].arm_id) ? std::size_t{0} : std::size_t{1};
        }
        candidates = std::span<const std::uint32_t>(work.candidates_.data(), kept);
    }
    // Choose: the first strictly greatest score among them.
    double best = -std::numeric_limits<double>::infinity();
    std::size_t chosen = m;
    for (const std::uint32_t k : candidates) {
        check_index("pull scores", k, m);
        if (work.scores_[k] > best) {
            best = work.scores_[k];
            chosen = k;
        }
    }
    if (chosen == m) return engine_error("All arms excluded or inactive");

    // The members of scores: one per id, holding its last candidate's score.
    std::span<const std::uint32_t> members = candidates;
    if (layout.shared_ids) {
        check_index("pull id groups", m - 1, layout.first_with_id.size());
        work.latest_with_id_.resize(m);
        for (const std::uint32_t k : candidates) {
            check_index("pull id group", layout.first_with_id[k], m);
            work.latest_with_id_[layout.first_with_id[k]] = k;
        }
        work.members_.resize(candidates.size());
        std::size_t count = 0;
        for (const std::uint32_t k : candidates) {
            work.members_[count] = k;
            count += work.latest_with_id_[layout.first_with_id[k]] == k ? std::size_t{1} : std::size_t{0};
        }
        members = std::span<const std::uint32_t>(work.members_.data(), count);
    }

    // Written straight into one buffer with room for the longest possible
    // text and for the fixed-size blocks that the writers copy past its end.
    const std::size_t bound = 128 + json::score_members_room(members.size());
    if (work.result_.size() < bound) work.result_.resize(bound);
    char* const begin = work.result_.data();
    char* w = begin;
    const auto put = [&w](std::string_view text) {
        std::memcpy(w, text.data(), text.size());
        w += text.size();
    };
    put("{\"arm_index\":");
    w = json::write_integer(w, chosen);
    put(",\"arm_id\":");
    const json::IntegerKeyText& chosen_key = layout.keys[chosen];
    std::memcpy(w, chosen_key.bytes + 2, sizeof chosen_key.bytes - 2);  // the digits of ,"id":
    w += chosen_key.size - 4;
    put(",\"scores\":");
    // Every member starts with a comma; the first one's becomes the brace.
    char* const first_member = w;
    w = work.member_writer_.write(w, layout.keys, work.scores_, members);
    *first_member = '{';
    put("}}");
    return std::string_view(begin, static_cast<std::size_t>(w - begin));
}
}  // namespace velmora
