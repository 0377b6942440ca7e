// The engine computes in its own floating-point environment: a caller that
// set flush-to-zero, denormals-are-zero or another rounding direction gets
// the same texts as one in the default environment, and finds its own
// setting in place again after every call.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/floating_point_environment.hpp"
#include "engine/bandit_engine_core.hpp"
#include "test_support.hpp"

using velmora::BanditEngineCore;
using velmora::EngineFloatingPoint;

namespace {

#if defined(__x86_64__) || defined(__aarch64__)

struct CallerSetting {
    const char* name;
    EngineFloatingPoint::Register value;
};

#if defined(__x86_64__)
constexpr CallerSetting kCallerSettings[] = {
    {"flush-to-zero and denormals-are-zero", 0x1f80 | 0x8000 | 0x0040},
    {"rounding upward", 0x1f80 | 0x4000},
    {"rounding downward", 0x1f80 | 0x2000},
    {"rounding toward zero, flush-to-zero", 0x1f80 | 0x6000 | 0x8000},
    {"overflow and invalid unmasked", 0x1f80 & ~(0x0400 | 0x0080)},
};
#else
constexpr CallerSetting kCallerSettings[] = {
    {"flush-to-zero", std::uint64_t{1} << 24},
    {"rounding upward", std::uint64_t{1} << 22},
    {"rounding downward", std::uint64_t{2} << 22},
    {"rounding toward zero, flush-to-zero", (std::uint64_t{3} << 22) | (std::uint64_t{1} << 24)},
};
#endif

// Subnormal and huge entries, so that products underflow and overflow:
// every pull's scores depend on how the processor treats them.
std::string extreme_document() {
    const char* const entries[] = {"-1.1465256049436777e-302", "3e-310", "-7.5e-315", "1e300",
                                   "2.5e-308", "-4e-320", "1.7976931348623157e308"};
    const std::size_t d = 7;  // 2 models x 3 + 1 prompt
    std::string theta, factor;
    for (std::size_t i = 0; i < d; ++i) {
        theta += std::string(i ? "," : "") + entries[(i * 3) % 7];
        for (std::size_t j = 0; j < d; ++j) {
            factor += std::string(i || j ? "," : "") + (j > i ? "0" : entries[(i + 2 * j) % 7]);
        }
    }
    return R"({"bandit_id":5,"name":"edge","theta":[)" + theta + R"(],"cholesky":[)" + factor +
           R"(],"dimensions":7,"avg_latency_last_n":3e-310,"arms":[)"
           R"({"arm_id":1,"model_name":"a","model_provider":"p","system_prompt":"s","avg_latency_last_n":1e-309},)"
           R"({"arm_id":2,"model_name":"b","model_provider":"p","system_prompt":"s","avg_latency_last_n":5e-324},)"
           R"({"arm_id":3,"model_name":"a","model_provider":"p","system_prompt":"s"}]})";
}

// Construction, an update, pulls and the export, each checked to leave
// the caller's register as it was.
std::vector<std::string> run(const std::string& text, EngineFloatingPoint::Register caller,
                             const char* setting) {
    std::vector<std::string> out;
    const auto check_register = [&](const char* after) {
        const EngineFloatingPoint::Register now = EngineFloatingPoint::read();
        if ((now & EngineFloatingPoint::control_bits) != (caller & EngineFloatingPoint::control_bits)) {
            velmora_test::record_failure(__FILE__, __LINE__,
                                         std::string(setting) + ": not restored after " + after);
        }
    };
    auto created = BanditEngineCore::create(text, 99);
    check_register("construction");
    if (!created) return {created.error().message};
    BanditEngineCore core = std::move(created).value();
    const std::int32_t excluded[] = {2};
    for (int p = 0; p < 6; ++p) {
        auto pulled = core.pull(p % 2 ? std::optional<std::uint64_t>(1000u + p) : std::nullopt,
                                p % 3 ? std::span<const std::int32_t>() : excluded);
        check_register("a pull");
        out.emplace_back(pulled ? pulled.value() : std::string_view(pulled.error().message));
    }
    CHECK(core.update_from_sync(text).ok());
    check_register("an update");
    out.push_back(core.get_arms_json());
    check_register("the export");
    auto pulled = core.pull(7, {});
    out.emplace_back(pulled ? pulled.value() : std::string_view(pulled.error().message));
    return out;
}

TEST_CASE(results_do_not_depend_on_the_callers_floating_point_environment) {
    const std::string text = extreme_document();
    const EngineFloatingPoint::Register original = EngineFloatingPoint::read();
    const std::vector<std::string> expected = run(text, original, "default");
    CHECK(expected.size() == 8);
    for (const CallerSetting& setting : kCallerSettings) {
        EngineFloatingPoint::write(setting.value);
        const std::vector<std::string> got = run(text, setting.value, setting.name);
        EngineFloatingPoint::write(original);
        if (got != expected) {
            velmora_test::record_failure(__FILE__, __LINE__,
                                         std::string("results differ under ") + setting.name);
        }
    }
}

// The settings above do change plain arithmetic, so the test above would
// catch an engine that computed in the caller's environment.
TEST_CASE(caller_settings_change_plain_arithmetic) {
    const EngineFloatingPoint::Register original = EngineFloatingPoint::read();
    // Volatile on both sides, so that each operation stays between the
    // register's changes.
    volatile double tiny = 3e-310;
    volatile double third = 1.0 / 3.0;
    volatile double tiny_default = tiny * 0.5;
    volatile double sum_default = third + 1e-17;
    EngineFloatingPoint::write(kCallerSettings[0].value);
    volatile double tiny_flushed = tiny * 0.5;
    EngineFloatingPoint::write(kCallerSettings[1].value);
    volatile double sum_upward = third + 1e-17;
    EngineFloatingPoint::write(original);
    CHECK(tiny_default != 0.0);
    CHECK(tiny_flushed == 0.0);
    CHECK(sum_upward != sum_default);
}

TEST_CASE(guard_restores_the_register_and_writes_only_when_it_must) {
    const EngineFloatingPoint::Register original = EngineFloatingPoint::read();
    for (const CallerSetting& setting : kCallerSettings) {
        EngineFloatingPoint::write(setting.value);
        {
            const EngineFloatingPoint environment;
            CHECK_EQ(EngineFloatingPoint::read() & EngineFloatingPoint::control_bits,
                     EngineFloatingPoint::engine_value);
        }
        CHECK_EQ(EngineFloatingPoint::read(), setting.value);
        EngineFloatingPoint::write(original);
    }
    // Restored on the way out of an exception too.
    EngineFloatingPoint::write(kCallerSettings[1].value);
    try {
        const EngineFloatingPoint environment;
        throw velmora::InternalFailure("on purpose");
    } catch (const velmora::InternalFailure&) {
    }
    CHECK_EQ(EngineFloatingPoint::read(), kCallerSettings[1].value);
    EngineFloatingPoint::write(original);
}

#else

TEST_CASE(results_do_not_depend_on_the_callers_floating_point_environment) {
    std::printf("SKIPPED no control register known on this processor\n");
}

#endif

}  // namespace
