// The decision digest: one hash of the exact results of many pulls over
// many generated sync documents, pinned here so that a change of decisions
// shows up as a change of this file, and printed so that builds for other
// compilers, libraries and processors can be compared with this one
// (scripts/core-tests-aarch64.sh compares an aarch64 build run under qemu
// with the native build; ctest runs it under every kernel the host has).
// The documents are written from integers alone, so every build reads the
// very same doubles.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/internal_failure.hpp"
#include "common/kernels.hpp"
#include "engine/bandit_engine_core.hpp"
#include "test_support.hpp"

using velmora::BanditEngineCore;

namespace {

// splitmix64: a fixed, platform-independent source for the documents.
struct Generator {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    bool chance(std::uint64_t percent) { return below(100) < percent; }
};

// FNV-1a, 64 bits.
struct Digest {
    std::uint64_t value = 0xcbf29ce484222325ULL;
    void add(std::string_view text) {
        for (unsigned char c : text) {
            value ^= c;
            value *= 0x100000001b3ULL;
        }
        value ^= 0xff;  // separates one text from the next
        value *= 0x100000001b3ULL;
    }
};

// A decimal from integers. In a document that allows them, one number in
// fifty is so large that products overflow and scores turn infinite or NaN.
std::string number(Generator& g, bool huge) {
    const long long mantissa = static_cast<long long>(g.below(2000001)) - 1000000;
    const int exponent = huge && g.chance(2) ? 290 + static_cast<int>(g.below(13))
                                             : -9 + static_cast<int>(g.below(10));
    return std::to_string(mantissa) + "e" + std::to_string(exponent);
}

std::string document(Generator& g, std::size_t index, std::vector<int>& arm_ids) {
    const std::size_t models = 1 + g.below(6);
    const std::size_t prompts = 1 + g.below(5);
    const std::size_t arms = 1 + g.below(10);
    const bool huge = g.chance(10);
    static const char* const modes[] = {"base", "maximize", "explore", "other"};

    std::string arm_text;
    std::vector<bool> model_used(models), prompt_used(prompts);
    arm_ids.clear();
    for (std::size_t a = 0; a < arms; ++a) {
        // Ids repeat now and then: the later arm's score must win.
        const int id = static_cast<int>(g.below(arms + 3));
        const std::size_t model = g.below(models), prompt = g.below(prompts);
        model_used[model] = prompt_used[prompt] = true;
        arm_ids.push_back(id);
        arm_text += std::string(a ? "," : "") + "{\"arm_id\":" + std::to_string(id) +
                    ",\"model_name\":\"m" + std::to_string(model) +
                    "\",\"model_provider\":\"p\",\"system_prompt\":\"s" +
                    std::to_string(prompt) + "\"";
        if (g.chance(10)) arm_text += ",\"is_active\":false";
        if (g.chance(60)) arm_text += ",\"avg_latency_last_n\":" + number(g, huge);
        arm_text += "}";
    }
    std::size_t d = 0;
    for (bool used : model_used) d += used ? 3 : 0;
    for (bool used : prompt_used) d += used ? 1 : 0;
    if (g.chance(3)) d += 1;  // a width the engine refuses

    std::string text = "{\"bandit_id\":" + std::to_string(index) + ",\"name\":\"digest-" +
                       std::to_string(index) + "\",\"dimensions\":" + std::to_string(d) +
                       ",\"optimization_mode\":\"" + modes[g.below(4)] + "\"";
    if (g.chance(80)) {
        text += ",\"avg_latency_last_n\":" + (g.chance(5) ? std::string("0") : number(g, huge));
    }
    text += ",\"theta\":[";
    for (std::size_t i = 0; i < d; ++i) text += (i ? "," : "") + number(g, huge);
    // Lower triangular with scattered zeros, so zero runs of every length
    // at both ends of the rows occur.
    text += "],\"cholesky\":[";
    for (std::size_t r = 0; r < d; ++r) {
        for (std::size_t c = 0; c < d; ++c) {
            if (r || c) text += ",";
            text += (c > r || g.chance(20)) ? std::string("0") : number(g, huge);
        }
    }
    return text + "],\"arms\":[" + arm_text + "]}";
}

// Pulls over a fixed series of documents, folding every result and every
// refusal into the digest.
std::uint64_t decision_digest(std::size_t documents, std::size_t pulls, std::size_t& results) {
    Generator g{20261218};
    Digest digest;
    std::vector<int> arm_ids;
    results = 0;
    for (std::size_t doc = 0; doc < documents; ++doc) {
        const std::string text = document(g, doc, arm_ids);
        std::optional<std::uint64_t> seed;
        if (g.chance(80)) seed = g.next();
        auto created = BanditEngineCore::create(text, seed);
        if (!created) {
            digest.add(created.error().message);  // a refusal is a result too
            continue;
        }
        BanditEngineCore core = std::move(created).value();
        digest.add(core.get_arms_json());
        for (std::size_t p = 0; p < pulls; ++p) {
            std::optional<std::uint64_t> query;
            if (g.chance(85)) query = g.chance(3) ? ~std::uint64_t{0} : g.below(100000);
            std::vector<std::int32_t> excluded;
            for (int id : arm_ids) {
                if (g.chance(15)) excluded.push_back(id);
            }
            auto pulled = core.pull(query, excluded);
            digest.add(pulled ? pulled.value() : std::string_view(pulled.error().message));
            ++results;
        }
    }
    return digest.value;
}

// The digest of decision_digest(400, 40): a deliberate change of decisions
// changes this line.
constexpr std::uint64_t kPinnedDigest = 0xc547ab99a9d29ad8ULL;

TEST_CASE(decision_digest_is_printed_and_stable) {
    try {
        const velmora::KernelChoice& kernels = velmora::chosen_kernels();
        std::printf("kernels: %s, %s, %s\n", velmora::kernel_name(kernels.panels),
                    velmora::kernel_name(kernels.text), velmora::kernel_name(kernels.math));
    } catch (const velmora::InternalFailure& refused) {
        std::printf("SKIPPED %s\n", refused.what());
        return;
    }
    std::size_t results = 0;
    const std::uint64_t first = decision_digest(400, 40, results);
    std::size_t again = 0;
    CHECK_EQ(decision_digest(400, 40, again), first);
    CHECK_EQ(first, kPinnedDigest);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(first));
    std::printf("decision digest: %s (%zu pulls)\n", hex, results);
}

}  // namespace
