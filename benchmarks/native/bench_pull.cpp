// The pull of the engine core against its floor, linked to the core directly.
//
// For each benchmark document (written by benchmarks/documents.py into the
// folder VELMORA_BENCH_DOCUMENTS names, or given with --document) it times,
// interleaved in one run: the core's pull; the same normals loop; a
// contiguous pass of multiply-adds into 32 independent sums over as many
// factor entries as the sample needs (L z at the data-movement rate);
// Dragonbox alone on as many scores as a pull has members, new ones every
// call (taken in turn from the scores of many pulls); the one logarithm of
// the query term; and, for comparison, the pull's own sample and the
// members' texts as the pull writes them, on the same scores. The core floor
// is normals + contiguous L z + Dragonbox + ln q, and the pull is reported
// as a multiple of it. (The Python benchmark adds the call floor, a property
// read, and reports the pull seen from Python against the whole floor.)
//
//   bench_pull [--quick]                 the table, for the documents in the folder
//   bench_pull --floor-json FILE         one JSON line of per-call ns for one document
//   bench_pull --callgrind N FILE        N of each part, for exact instruction counts
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <charconv>

#include "dragonbox/dragonbox.h"
#include "common/correctly_rounded.hpp"
#include "common/floating_point_environment.hpp"
#include "engine/bandit_engine_core.hpp"
#include "write/json_writer.hpp"
#include "write/score_members.hpp"
#include "linalg/factor_panels.hpp"
#include "linalg/random_source.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using namespace velmora;

constexpr std::uint64_t kQueryLength = 420;  // as the Python benchmark
constexpr std::uint64_t kSeed = 1;

template <class T>
inline void keep(const T& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

// ---- the parts of the floor ------------------------------------------------

// Multiply-adds over a contiguous, aligned array into 32 independent sums
// (eight vectors of four lanes, enough to hide the latency of the additions):
// the rate at which the entries of a factor can be multiplied in at all.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));

__attribute__((always_inline)) inline void add_product(Lanes& acc, const double* e, double z) {
    Lanes loaded;
    std::memcpy(&loaded, e, sizeof loaded);
    acc = acc + loaded * z;
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void
contiguous_pass(const double* entries, std::size_t count, const double* z, std::size_t d,
                double* out) {
    Lanes a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};
    std::size_t zj = 0;
    for (const double* e = entries; e + 32 <= entries + count; e += 32) {
        const double zc = z[zj];
        zj = zj + 1 == d ? 0 : zj + 1;
        add_product(a0, e, zc);
        add_product(a1, e + 4, zc);
        add_product(a2, e + 8, zc);
        add_product(a3, e + 12, zc);
        add_product(a4, e + 16, zc);
        add_product(a5, e + 20, zc);
        add_product(a6, e + 24, zc);
        add_product(a7, e + 28, zc);
    }
    const Lanes sum = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7));
    std::memcpy(out, &sum, sizeof sum);
}

struct Document {
    std::string name;
    std::string text;
};

// Everything one document's measurements need, built once.
struct Subject {
    std::string name;
    BanditEngineCore core;
    std::uint64_t d;
    std::size_t arms;
    std::size_t entries;  // of the factor's rows, first to last non-zero
    std::vector<double, CacheLineAllocator<double>> contiguous;
    std::vector<double> z;
    std::vector<double> beta;
    RandomSource rng = RandomSource::from_seed(kSeed);
    // The members' scores of many pulls of a second engine on the same
    // document, taken in turn by the digits and the score texts: the pull
    // meets new scores every time, and one pull's scores over and over would
    // let the branch predictor learn their digits (Dragonbox alone then takes
    // about 11 ns a score on this machine's Zen 3 instead of about 20).
    std::vector<std::vector<double>> score_sets;
    std::size_t next_set = 0;

    static std::optional<Subject> make(const Document& doc) {
        EngineResult<BanditEngineCore> created = BanditEngineCore::create(doc.text, kSeed);
        if (!created) {
            std::fprintf(stderr, "%s: %s\n", doc.name.c_str(), created.error().message.c_str());
            return std::nullopt;
        }
        Subject s{doc.name, std::move(created).value(), 0, 0, 0, {}, {}, {},
                  RandomSource::from_seed(kSeed), {}, 0, {}, {}, {}, {}, kQueryLength};
        s.d = s.core.state().dimensions();
        s.arms = s.core.state().arm_identities.size();
        s.entries = triangle_entries(doc.text, s.d);
        s.contiguous.assign((s.entries + 31) / 32 * 32, 0.0);
        for (std::size_t i = 0; i < s.contiguous.size(); ++i) {
            s.contiguous[i] = 0.001 * static_cast<double>(i % 97);
        }
        s.z.resize(s.d);
        s.rng.fill_standard_normal_into(s.z);
        BanditEngineCore other = BanditEngineCore::create(doc.text, kSeed + 1).value();
        std::size_t pooled = 0;
        while (pooled < kPooledScores || s.score_sets.size() < kMinScoreSets) {
            s.score_sets.push_back(scores_of(other.pull(kQueryLength, {}).value()));
            pooled += s.score_sets.back().size();
        }
        const std::size_t members = s.score_sets.front().size();
        for (std::size_t k = 0; k < members; ++k) {
            s.member_keys.push_back(json::integer_key_text(static_cast<std::int64_t>(101 + 3 * k)));
            s.member_arms.push_back(static_cast<std::uint32_t>(k));
        }
        s.member_text.resize(json::score_members_room(members));
        return s;
    }
    static constexpr std::size_t kPooledScores = std::size_t{1} << 18;
    static constexpr std::size_t kMinScoreSets = 64;

    const std::vector<double>& next_scores() {
        const std::vector<double>& scores = score_sets[next_set];
        next_set = next_set + 1 == score_sets.size() ? 0 : next_set + 1;
        return scores;
    }

    // The entries the sample needs: each row from its first to its last
    // non-zero, read back from the document's reader.
    static std::size_t triangle_entries(const std::string& text, std::uint64_t d) {
        Outcome<BanditSync, std::string> sync = parse_bandit_sync(text);
        const std::vector<double>& factor = sync.value().cholesky;
        std::size_t total = 0;
        for (std::uint64_t i = 0; i < d; ++i) {
            std::uint64_t b = 0;
            std::uint64_t e = d;
            while (b < d && factor[i * d + b] == 0.0) ++b;
            while (e > b && factor[i * d + e - 1] == 0.0) --e;
            total += e - b;
        }
        return total;
    }

    static std::vector<double> scores_of(std::string_view result) {
        std::vector<double> out;
        std::size_t at = result.find("\"scores\":{");
        while ((at = result.find("\":", at + 1)) != std::string_view::npos) {
            double value = 0.0;
            const char* begin = result.data() + at + 2;
            if (std::from_chars(begin, result.data() + result.size(), value).ec == std::errc()) {
                out.push_back(value);
            }
        }
        return out;
    }

    // One call of each part.
    void pull() { keep(core.pull(kQueryLength, {}).value().size()); }
    // The same pull for a caller that left flush-to-zero and
    // denormals-are-zero set: the engine's guard then writes the control
    // register on the way in and on the way out.
    void pull_for_flushing_caller() {
        const EngineFloatingPoint::Register before = EngineFloatingPoint::read();
        EngineFloatingPoint::write(flushing_setting());
        keep(core.pull(kQueryLength, {}).value().size());
        EngineFloatingPoint::write(before);
    }
    // The guard alone, for a caller in the default environment: one read.
    void fp_guard() {
        const EngineFloatingPoint guard;
        keep(query_length);
    }
    // And for the flushing caller: one read and two writes (the bracketing
    // writes of the caller's setting are this contender's own, not the
    // guard's; compare it with the pull above).
    void fp_guard_for_flushing_caller() {
        const EngineFloatingPoint::Register before = EngineFloatingPoint::read();
        EngineFloatingPoint::write(flushing_setting());
        {
            const EngineFloatingPoint guard;
            keep(query_length);
        }
        EngineFloatingPoint::write(before);
    }
    static EngineFloatingPoint::Register flushing_setting() {
#if defined(__x86_64__)
        return EngineFloatingPoint::engine_value | 0x8040;  // FTZ | DAZ
#elif defined(__aarch64__)
        return EngineFloatingPoint::engine_value | (std::uint64_t{1} << 24);  // FZ
#else
        return EngineFloatingPoint::engine_value;
#endif
    }
    void normals() {
        rng.fill_standard_normal_into(z);
        keep(z[0]);
    }
    void factor_floor() {
        double out[4];
        contiguous_pass(contiguous.data(), contiguous.size(), z.data(), z.size(), out);
        keep(out[0]);
    }
    // The pull's own sample from the factor's panels, for comparison.
    void sample() {
        const EngineState& st = core.state();
        beta.resize(d);
        st.factor.sample(beta, st.theta, z, 1.0);
        keep(beta[0]);
    }
    // The pull's one logarithm besides the normals': its query term.
    void query_term() {
        keep(correctly_rounded::ln(static_cast<double>(query_length)));
    }
    void digits() {
        std::uint64_t acc = 0;
        for (const double s : next_scores()) {
            const auto decimal = fmt::detail::dragonbox::to_decimal(s);
            acc += decimal.significand + static_cast<std::uint64_t>(decimal.exponent);
        }
        keep(acc);
    }
    // The members of the result's scores, written as the pull writes them:
    // each arm's key text and its score's text.
    void score_texts() {
        keep(member_writer.write(member_text.data(), member_keys, next_scores(), member_arms));
        keep(member_text[0]);
    }
    std::vector<json::IntegerKeyText> member_keys;
    std::vector<std::uint32_t> member_arms;
    std::vector<char> member_text;
    json::ScoreMemberWriter member_writer;
    volatile std::uint64_t query_length;  // not a constant to fold
};

// ---- timing ----------------------------------------------------------------

struct Contender {
    Contender(const char* contender_name, std::function<void()> one_call)
        : name(contender_name), call(std::move(one_call)) {}
    const char* name;
    std::function<void()> call;
    std::uint64_t calls = 1;
    std::vector<double> per_call_ns;

    double run(std::uint64_t n) const {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < n; ++i) call();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
            .count();
    }
    double median() const {
        std::vector<double> v = per_call_ns;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }
};

void measure(std::vector<Contender>& contenders, int repetitions, double sample_ns) {
    for (Contender& c : contenders) {
        std::uint64_t n = 1;
        double elapsed = c.run(n);
        while (elapsed < sample_ns / 8 && n < (std::uint64_t{1} << 26)) {
            n *= 4;
            elapsed = c.run(n);
        }
        c.calls = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(
                                                 static_cast<double>(n) * sample_ns / elapsed));
    }
    for (int rep = 0; rep < repetitions; ++rep) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[(k + static_cast<std::size_t>(rep)) % contenders.size()];
            c.per_call_ns.push_back(c.run(c.calls) / static_cast<double>(c.calls));
        }
    }
}

// Median over repetitions of a / (sum of parts), paired per repetition.
double paired_ratio(const Contender& a, const std::vector<const Contender*>& parts) {
    std::vector<double> ratios;
    for (std::size_t r = 0; r < a.per_call_ns.size(); ++r) {
        double floor = 0.0;
        for (const Contender* p : parts) floor += p->per_call_ns[r];
        ratios.push_back(a.per_call_ns[r] / floor);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

std::vector<Contender> contenders_for(Subject& s) {
    return {{"pull", [&s] { s.pull(); }},
            {"normals", [&s] { s.normals(); }},
            {"L z contiguous", [&s] { s.factor_floor(); }},
            {"Dragonbox", [&s] { s.digits(); }},
            {"score texts", [&s] { s.score_texts(); }},
            {"sample", [&s] { s.sample(); }},
            {"ln q", [&s] { s.query_term(); }},
            {"pull, flushing caller", [&s] { s.pull_for_flushing_caller(); }},
            {"fp guard", [&s] { s.fp_guard(); }},
            {"fp guard, flushing caller", [&s] { s.fp_guard_for_flushing_caller(); }},
            {"empty call", [&s] { keep(s.query_length); }}};
}

std::string format_ns(double ns) {
    char buf[32];
    if (ns < 1000) {
        std::snprintf(buf, sizeof buf, "%.0f ns", ns);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f us", ns / 1000);
    }
    return buf;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

int table(bool quick) {
    const char* folder = std::getenv("VELMORA_BENCH_DOCUMENTS");
    if (folder == nullptr) {
        std::printf("VELMORA_BENCH_DOCUMENTS names no folder of documents; nothing to measure\n");
        return 0;
    }
    std::vector<Subject> subjects;
    for (const char* name : {"small", "medium", "large", "many"}) {
        const std::optional<std::string> text =
            read_text(std::filesystem::path(folder) / (std::string(name) + ".json"));
        if (!text) continue;
        std::optional<Subject> s = Subject::make(Document{name, *text});
        if (!s) return 1;
        subjects.push_back(std::move(*s));
    }
    const int repetitions = quick ? 3 : 15;
    const double sample_ns = quick ? 1e6 : 20e6;
    std::printf("pull of the core against its floor (normals + L z at the contiguous rate + "
                "Dragonbox + ln q), %s kernel, %d repetitions\n",
                panel_kernel_name(best_panel_kernel()), repetitions);
    std::printf("%-7s %5s %4s %7s  %10s %10s %10s %10s %10s %8s %10s  %10s %12s %10s\n", "size",
                "arms", "W", "entries", "pull", "normals", "L z", "sample", "Dragonbox", "ln q",
                "texts", "pull/floor", "madd/ns L z", "texts/DB");
    std::printf("        fp guard: its cost per call (with the harness's own, an empty call) as a "
                "share of the pull, for a caller in the default environment and for one with "
                "flush-to-zero set\n");
    for (Subject& s : subjects) {
        std::vector<Contender> c = contenders_for(s);
        measure(c, repetitions, sample_ns);
        const double ratio = paired_ratio(c[0], {&c[1], &c[2], &c[3], &c[6]});
        const double entries = static_cast<double>(s.entries);
        char rates[32];
        std::snprintf(rates, sizeof rates, "%.1f / %.1f", entries / c[2].median(),
                      entries / c[5].median());
        std::printf("%-7s %5zu %4llu %7zu  %10s %10s %10s %10s %10s %8s %10s  %9.2fx %12s %9.2fx\n",
                    s.name.c_str(), s.arms, static_cast<unsigned long long>(s.d), s.entries,
                    format_ns(c[0].median()).c_str(), format_ns(c[1].median()).c_str(),
                    format_ns(c[2].median()).c_str(), format_ns(c[5].median()).c_str(),
                    format_ns(c[3].median()).c_str(), format_ns(c[6].median()).c_str(),
                    format_ns(c[4].median()).c_str(), ratio, rates, paired_ratio(c[4], {&c[3]}));
        std::printf("        fp guard %s (an empty call %s) = %.4fx pull; flushing caller: guard "
                    "and its writes %s, pull %.3fx the default caller's\n",
                    format_ns(c[8].median()).c_str(), format_ns(c[10].median()).c_str(),
                    paired_ratio(c[8], {&c[0]}), format_ns(c[9].median()).c_str(),
                    paired_ratio(c[7], {&c[0]}));
    }
    return 0;
}

// The floor's parts and the core pull for one document, as one JSON line.
int floor_json(const char* path, bool quick) {
    const std::optional<std::string> text = read_text(path);
    if (!text) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    std::optional<Subject> s = Subject::make(Document{path, *text});
    if (!s) return 1;
    std::vector<Contender> c = contenders_for(*s);
    // Long enough samples that a fresh process's first cold calls do not
    // count: this runs once per repetition of the Python benchmark.
    measure(c, quick ? 1 : 5, quick ? 5e5 : 1e7);
    std::printf("{\"pull_ns\":%.3f,\"normals_ns\":%.3f,\"factor_ns\":%.3f,\"digits_ns\":%.3f,"
                "\"ln_ns\":%.3f,\"texts_ns\":%.3f,\"fp_guard_ns\":%.3f,\"entries\":%zu,"
                "\"kernel\":\"%s\"}\n",
                c[0].median(), c[1].median(), c[2].median(), c[3].median(), c[6].median(),
                c[4].median(), c[8].median(),
                s->entries, panel_kernel_name(best_panel_kernel()));
    return 0;
}

// Each part `count` times in a function of its own, so that callgrind's
// inclusive counts divided by `count` are instructions per call.
__attribute__((noinline)) void callgrind_pull(Subject& s, int n) {
    for (int i = 0; i < n; ++i) s.pull();
}
__attribute__((noinline)) void callgrind_normals(Subject& s, int n) {
    for (int i = 0; i < n; ++i) s.normals();
}
__attribute__((noinline)) void callgrind_factor_floor(Subject& s, int n) {
    for (int i = 0; i < n; ++i) s.factor_floor();
}
__attribute__((noinline)) void callgrind_digits(Subject& s, int n) {
    for (int i = 0; i < n; ++i) s.digits();
}
__attribute__((noinline)) void callgrind_score_texts(Subject& s, int n) {
    for (int i = 0; i < n; ++i) s.score_texts();
}

int callgrind(int count, const char* path) {
    const std::optional<std::string> text = read_text(path);
    if (!text) return 1;
    std::optional<Subject> s = Subject::make(Document{path, *text});
    if (!s) return 1;
    callgrind_pull(*s, count);
    callgrind_normals(*s, count);
    callgrind_factor_floor(*s, count);
    callgrind_digits(*s, count);
    callgrind_score_texts(*s, count);
    std::printf("%d calls of each part; %zu scores, %zu factor entries\n", count, s->member_arms.size(),
                s->entries);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--floor-json" && i + 1 < argc) {
            return floor_json(argv[i + 1], quick);
        } else if (arg == "--callgrind" && i + 2 < argc) {
            return callgrind(std::atoi(argv[i + 1]), argv[i + 2]);
        } else {
            std::fprintf(stderr, "usage: bench_pull [--quick] [--floor-json FILE | --callgrind N FILE]\n");
            return 2;
        }
    }
    return table(quick);
}
