// libFuzzer target over the engine core. An input is
//
//     document [ NUL control [ NUL second-document ] ]
//
// The document goes to the reader; an accepted one builds an engine that the
// control bytes drive through pulls, exports and updates. NUL can stand
// nowhere in a JSON text, so every plain JSON file is a complete input, and
// the engine then runs a fixed default sequence.
//
// Besides crashes and sanitizer reports, a broken property is a finding: the
// target aborts when a pull's choice, scores or draws differ by a bit from a
// plain evaluation of the same decision, when construction accepts a document
// no pull can read or refuses one for another reason than the first it
// breaks, when any internal failure arrives, when an export does not read back
// as the arms it came from, or when a failed update changes the engine.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/correctly_rounded.hpp"
#include "common/internal_failure.hpp"
#include "engine/bandit_engine_core.hpp"
#include "read/bandit_sync.hpp"
#include "read/cursor.hpp"

namespace {

using namespace velmora;

// The Python layer only ever hands over a str encoded as UTF-8: shortest
// forms, no surrogate code points, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;  // continuation byte, overlong lead C0/C1, or beyond F4
        }
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        if (cp > 0x10FFFF) return false;
        p += extra + 1;
    }
    return true;
}

[[noreturn]] void finding(const char* what, std::string_view detail = {}) {
    const int shown = static_cast<int>(std::min<std::size_t>(detail.size(), 4000));
    std::fprintf(stderr, "\n*** property violated: %s\n%.*s\n", what, shown, detail.data());
    std::abort();
}

bool is_one_json_value(std::string_view text) {
    json::Cursor s(text);
    if (!s.skip_value()) return false;
    s.skip_blanks();
    return s.at_end();
}

bool same_bits(std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

// The export must read back as exactly the arms, activity and latencies the
// engine holds: this covers the writer's string escapes and number forms.
void check_export(const BanditEngineCore& core) {
    const std::string arms = core.get_arms_json();
    if (!is_one_json_value(arms)) finding("get_arms_json is not one JSON value", arms);
    const std::string wrapped =
        R"({"bandit_id":0,"name":"","theta":[],"cholesky":[],"dimensions":0,"arms":)" + arms + "}";
    Outcome<BanditSync, std::string> back = parse_bandit_sync(wrapped);
    if (!back) finding("get_arms_json does not read back as arms", back.error() + "\n" + arms);
    const EngineState& st = core.state();
    const ArmSyncs& read = back.value().arms;
    if (read.size() != st.arm_identities.size()) finding("exported arm count differs", arms);
    for (std::size_t k = 0; k < read.size(); ++k) {
        const ArmIdentity& held = st.arm_identities[k];
        const ArmSync& got = read[k];
        if (got.arm_id != held.arm_id || got.model_name != held.model_name ||
            got.model_provider != held.model_provider || got.system_prompt != held.system_prompt) {
            finding("exported arm identity differs", arms);
        }
        if (got.is_active != st.active_arm_ids.contains(held.arm_id)) {
            finding("exported activity differs", arms);
        }
        if (!same_bits(got.avg_latency_last_n, st.arm_latencies.latency_of(held.arm_id))) {
            finding("exported latency differs", arms);
        }
    }
}

// Everything a failed update must leave as it was.
struct Snapshot {
    std::int64_t bandit_id;
    std::string name;
    std::vector<double> theta;
    FactorPanels factor;
    std::uint64_t dimensions;
    double exploration_scale;
    std::optional<double> avg_latency_last_n;
    std::uint64_t num_arms;
    FeatureMatrix feature_matrix;
    std::string arms_json;
    std::array<std::uint64_t, 4> rng;

    static Snapshot of(const BanditEngineCore& core) {
        const EngineState& st = core.state();
        return Snapshot{st.bandit_id,      st.name,
                        st.theta,          st.factor,
                        st.dimensions(),   st.pull_layout.exploration_scale,
                        st.avg_latency_last_n, st.num_arms(),
                        st.feature_matrix, core.get_arms_json(),
                        core.rng().state()};
    }
    bool operator==(const Snapshot&) const = default;
};

// The factor of the document the engine holds, as the reader gave it: the
// engine itself keeps only the panels made from it.
std::vector<double> held_factor;
// Its optimization_mode, which the engine keeps only as a scale.
std::string held_mode;

// The pull as the plain evaluation defines it: dense sums in index order
// from +0.0, each product rounded on its own. What the engine answers must
// match it bit for bit.
struct ExpectedPull {
    enum class Kind { result, error } kind = Kind::result;
    std::string error;
    std::size_t chosen = 0;
    std::vector<std::pair<std::int64_t, double>> scores;  // one per distinct id
    std::array<std::uint64_t, 4> rng_after{};
};

ExpectedPull evaluate_pull(const BanditEngineCore& core, std::optional<std::uint64_t> query_length,
                           std::span<const std::int32_t> exclude_ids) {
    const EngineState& st = core.state();
    ExpectedPull expected;
    const std::uint64_t d = st.dimensions();
    const ArmIndexMap& map = st.index_map;
    const std::uint64_t models = map.num_models();
    const std::uint64_t prompts = map.num_prompts();
    RandomSource rng = RandomSource::from_state(core.rng().state());
    std::vector<double> z(d);
    rng.fill_standard_normal_into(z);
    expected.rng_after = rng.state();
    const double scale = held_mode == "maximize" ? 0.5 : held_mode == "explore" ? 1.5 : 1.0;
    std::vector<double> beta(d);
    for (std::uint64_t i = 0; i < d; ++i) {
        double acc = +0.0;
        for (std::uint64_t j = 0; j < d; ++j) {
            const double product = held_factor[i * d + j] * z[j];
            acc = acc + product;
        }
        const double spread = scale * acc;
        beta[i] = spread + st.theta[i];
    }
    const double q = query_length
                         ? correctly_rounded::ln(static_cast<double>(std::max<std::uint64_t>(*query_length, 1)))
                         : 0.0;
    const bool have_bandit_latency = st.avg_latency_last_n && *st.avg_latency_last_n > 0.0;

    double best = -std::numeric_limits<double>::infinity();
    bool any = false;
    std::vector<double> row(d);
    for (std::size_t k = 0; k < st.arm_identities.size(); ++k) {
        const ArmIdentity& arm = st.arm_identities[k];
        const std::uint64_t model = *map.model_index(arm.model_name, arm.model_provider);
        const std::uint64_t prompt = *map.prompt_index(arm.system_prompt);
        const std::optional<double> latency = st.arm_latencies.latency_of(arm.arm_id);
        std::fill(row.begin(), row.end(), 0.0);
        row[model] = 1.0;
        row[models + prompt] = 1.0;
        row[models + prompts + model] = q;
        row[2 * models + prompts + model] =
            latency && have_bandit_latency ? *latency / *st.avg_latency_last_n : 1.0;
        double score = +0.0;
        for (std::uint64_t l = 0; l < d; ++l) {
            const double product = row[l] * beta[l];
            score = score + product;
        }
        const bool excluded = std::find(exclude_ids.begin(), exclude_ids.end(), arm.arm_id) !=
                              exclude_ids.end();
        if (excluded || !st.active_arm_ids.contains(arm.arm_id)) continue;
        auto same = std::find_if(expected.scores.begin(), expected.scores.end(),
                                 [&](const auto& member) { return member.first == arm.arm_id; });
        if (same != expected.scores.end()) {
            same->second = score;
        } else {
            expected.scores.emplace_back(arm.arm_id, score);
        }
        if (score > best) {
            best = score;
            expected.chosen = k;
            any = true;
        }
    }
    if (!any) {
        expected.kind = ExpectedPull::Kind::error;
        expected.error = "All arms excluded or inactive";
    }
    return expected;
}

std::uint64_t bits_of(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Reads the engine's compact pull result; nothing else is accepted.
struct PullResult {
    std::uint64_t arm_index = 0;
    std::int64_t arm_id = 0;
    std::vector<std::pair<std::int64_t, std::optional<double>>> scores;  // null: none
};

template <class Number>
bool take_number(std::string_view& text, Number& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

bool take(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

std::optional<PullResult> read_pull_result(std::string_view text) {
    PullResult r;
    if (!take(text, R"({"arm_index":)") || !take_number(text, r.arm_index) ||
        !take(text, R"(,"arm_id":)") || !take_number(text, r.arm_id) ||
        !take(text, R"(,"scores":{)")) {
        return std::nullopt;
    }
    for (bool first = true; !take(text, "}}"); first = false) {
        if (!first && !take(text, ",")) return std::nullopt;
        std::int64_t id;
        if (!take(text, "\"") || !take_number(text, id) || !take(text, "\":")) return std::nullopt;
        std::optional<double> value;
        if (!take(text, "null")) {
            double x;
            if (!take_number(text, x)) return std::nullopt;
            value = x;
        }
        r.scores.emplace_back(id, value);
    }
    if (!text.empty()) return std::nullopt;
    return r;
}

void check_pull_result(std::string_view out, const ExpectedPull& expected,
                       const EngineState& st) {
    if (!is_one_json_value(out)) finding("pull result is not one JSON value", out);
    const std::optional<PullResult> got = read_pull_result(out);
    if (!got) finding("pull result has another form", out);
    if (got->arm_index != expected.chosen ||
        got->arm_id != st.arm_identities[expected.chosen].arm_id) {
        finding("pull chose another arm than the plain evaluation", out);
    }
    if (got->scores.size() != expected.scores.size()) finding("pull scores other arms", out);
    for (const auto& member : got->scores) {
        const std::int64_t id = member.first;
        const std::optional<double>& value = member.second;
        auto want = std::find_if(expected.scores.begin(), expected.scores.end(),
                                 [&](const auto& wanted) { return wanted.first == id; });
        if (want == expected.scores.end()) finding("pull scores an arm twice or wrongly", out);
        const bool finite = std::isfinite(want->second);
        if (value.has_value() != finite || (finite && bits_of(*value) != bits_of(want->second))) {
            char detail[64];
            std::snprintf(detail, sizeof detail, "\nid %lld expected %.17g",
                          static_cast<long long>(id), want->second);
            finding("pull score differs from the plain evaluation", std::string(out) + detail);
        }
    }
}

void run_pull(BanditEngineCore& core, std::optional<std::uint64_t> query_length,
              std::span<const std::int32_t> exclude_ids) {
    const ExpectedPull expected = evaluate_pull(core, query_length, exclude_ids);
    const EngineState& st = core.state();
    std::string out;
    std::optional<std::string> error;
    bool internal_failure = false;
    try {
        auto result = core.pull(query_length, exclude_ids);
        if (result) {
            out.assign(result.value());
        } else {
            error = result.error().message;
        }
    } catch (const InternalFailure& failure) {
        internal_failure = true;
        out = failure.message();
    }
    if (core.rng().state() != expected.rng_after) {
        finding("pull drew another number of normals");
    }
    if (internal_failure) finding("internal failure in a pull", out);
    switch (expected.kind) {
        case ExpectedPull::Kind::error:
            if (!error || *error != expected.error) {
                finding("pull did not fail as expected", error ? *error : out);
            }
            return;
        case ExpectedPull::Kind::result:
            if (error) finding("pull failed where the plain evaluation chose an arm", *error);
            check_pull_result(out, expected, st);
            return;
    }
}

// What construction and update refuse after reading: no arms, then the
// first of the three things every pull needs.
std::optional<std::string> expected_refusal(const BanditSync& doc) {
    if (doc.arms.empty()) return "No arms in sync response";
    std::vector<std::pair<std::string, std::string>> models;
    std::vector<std::string> prompts;
    for (const ArmSync& arm : doc.arms) {
        const std::pair<std::string, std::string> model{arm.model_name, arm.model_provider};
        if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
        if (std::find(prompts.begin(), prompts.end(), arm.system_prompt) == prompts.end()) {
            prompts.emplace_back(arm.system_prompt);
        }
    }
    const std::uint64_t w = 3 * models.size() + prompts.size();
    const std::string d = std::to_string(doc.dimensions);
    if (doc.dimensions != w) {
        return "dimensions " + d + " do not match the feature width " + std::to_string(w);
    }
    if (doc.theta.size() < w) {
        return "theta has " + std::to_string(doc.theta.size()) + " entries, dimensions " + d +
               " needs " + d;
    }
    if (doc.cholesky.size() < w * w) {  // w is bounded by the input's size
        return "cholesky has " + std::to_string(doc.cholesky.size()) + " entries, dimensions " +
               d + " needs " + std::to_string(w * w);
    }
    return std::nullopt;
}

// An update must either take the document completely or change nothing.
void run_update(BanditEngineCore& core, std::string_view document) {
    const Snapshot before = Snapshot::of(core);
    EngineStatus updated = core.update_from_sync(document);
    Outcome<BanditSync, std::string> parsed = parse_bandit_sync(document);
    const std::optional<std::string> refusal =
        parsed ? expected_refusal(parsed.value()) : std::optional<std::string>(parsed.error());
    if (updated.ok() == refusal.has_value() ||
        (refusal && updated.error().message != *refusal)) {
        finding("update and reader disagree", document);
    }
    if (!updated) {
        if (!(Snapshot::of(core) == before)) {
            finding("a failed update changed the engine", document);
        }
        return;
    }
    if (core.rng().state() != before.rng) finding("an update touched the random source", document);
    if (parsed.value().arms.size() != core.state().num_arms()) {
        finding("an update disagrees with the reader", document);
    }
    held_factor = parsed.value().cholesky;
    held_mode = parsed.value().optimization_mode;
}

std::optional<std::uint64_t> pick_query_length(FuzzedDataProvider& control) {
    switch (control.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return std::nullopt;
        case 1: return 0;
        case 2: return 1;
        case 3: return UINT64_MAX;
        case 4: return control.ConsumeIntegralInRange<std::uint64_t>(0, 100000);
        default: return control.ConsumeIntegral<std::uint64_t>();
    }
}

std::vector<std::int32_t> pick_exclusions(FuzzedDataProvider& control, const EngineState& st) {
    std::vector<std::int32_t> ids;
    const std::size_t count = control.ConsumeIntegralInRange<std::size_t>(0, 24);
    for (std::size_t i = 0; i < count && control.remaining_bytes() > 0; ++i) {
        if (control.ConsumeBool() && !st.arm_identities.empty()) {
            const std::size_t k =
                control.ConsumeIntegralInRange<std::size_t>(0, st.arm_identities.size() - 1);
            // Truncated like the 32-bit items a caller passes.
            ids.push_back(static_cast<std::int32_t>(st.arm_identities[k].arm_id));
        } else {
            ids.push_back(control.ConsumeIntegral<std::int32_t>());
        }
    }
    return ids;
}

std::vector<std::int32_t> every_arm_id(const EngineState& st) {
    std::vector<std::int32_t> ids;
    for (const ArmIdentity& arm : st.arm_identities) {
        ids.push_back(static_cast<std::int32_t>(arm.arm_id));
    }
    return ids;
}

void run_default_sequence(BanditEngineCore& core, std::string_view document) {
    run_pull(core, std::nullopt, {});
    const std::int32_t first_id = static_cast<std::int32_t>(core.state().arm_identities[0].arm_id);
    run_pull(core, 100, std::span<const std::int32_t>(&first_id, 1));
    run_pull(core, 0, every_arm_id(core.state()));
    check_export(core);
    run_update(core, document);
    run_pull(core, UINT64_MAX, {});
    run_update(core, document.substr(0, document.size() / 2));
    check_export(core);
}

void run_controlled(BanditEngineCore& core, std::string_view document,
                    std::optional<std::string_view> second, FuzzedDataProvider& control) {
    for (int step = 0; step < 16 && control.remaining_bytes() > 0; ++step) {
        switch (control.ConsumeIntegralInRange<int>(0, 7)) {
            case 0:
            case 1:
            case 2: {
                const std::optional<std::uint64_t> query_length = pick_query_length(control);
                const std::vector<std::int32_t> ids = pick_exclusions(control, core.state());
                run_pull(core, query_length, ids);
                break;
            }
            case 3:
                run_pull(core, pick_query_length(control), every_arm_id(core.state()));
                break;
            case 4:
                check_export(core);
                break;
            case 5:
                run_update(core, second ? *second : document);
                break;
            case 6:
                run_update(core, document);
                break;
            default: {
                const std::size_t cut =
                    control.ConsumeIntegralInRange<std::size_t>(0, document.size());
                run_update(core, document.substr(0, cut));
                break;
            }
        }
    }
    check_export(core);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(input)) return -1;  // never reaches the engine from Python

    const std::size_t first_nul = input.find('\0');
    const std::string_view document = input.substr(0, first_nul);
    std::string_view control_bytes;
    std::optional<std::string_view> second;
    if (first_nul != std::string_view::npos) {
        // The whole input holds a NUL, which no JSON text may contain.
        if (parse_bandit_sync(input)) finding("a text with NUL was accepted", input);
        const std::string_view rest = input.substr(first_nul + 1);
        const std::size_t second_nul = rest.find('\0');
        control_bytes = rest.substr(0, second_nul);
        if (second_nul != std::string_view::npos) second = rest.substr(second_nul + 1);
    }

    Outcome<BanditSync, std::string> parsed = parse_bandit_sync(document);
    std::optional<std::uint64_t> seed;
    FuzzedDataProvider control(reinterpret_cast<const std::uint8_t*>(control_bytes.data()),
                               control_bytes.size());
    if (control.ConsumeBool()) seed = control.ConsumeIntegral<std::uint64_t>();

    EngineResult<BanditEngineCore> created = BanditEngineCore::create(document, seed);
    const std::optional<std::string> refusal =
        parsed ? expected_refusal(parsed.value()) : std::optional<std::string>(parsed.error());
    if (!created) {
        if (!refusal || created.error().message != *refusal) {
            finding("construction and reader disagree", created.error().message);
        }
        return 0;
    }
    if (refusal) finding("construction accepted what it must refuse", *refusal);
    BanditEngineCore core = std::move(created).value();
    held_factor = parsed.value().cholesky;
    held_mode = parsed.value().optimization_mode;
    if (core.state().num_arms() != parsed.value().arms.size() || core.state().num_arms() == 0) {
        finding("num_arms differs from the document");
    }

    if (first_nul == std::string_view::npos) {
        run_default_sequence(core, document);
    } else {
        run_controlled(core, document, second, control);
    }
    return 0;
}
