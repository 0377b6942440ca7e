// The kernel registry's choice: the fastest kernel of each family the
// processor has, and what VELMORA_KERNELS forces or is refused.
#include <cstdio>
#include <string>

#include "common/kernels.hpp"
#include "test_support.hpp"

using velmora::CpuFeatures;
using velmora::KernelChoice;
using velmora::MathBuild;
using velmora::PanelKernel;
using velmora::TextKernel;

namespace {

constexpr CpuFeatures kNothing{};
constexpr CpuFeatures kAvx2{true, true, true, false};
constexpr CpuFeatures kEverything{true, true, true, true};

struct ChoiceCase {
    const char* request;
    CpuFeatures cpu;
    KernelChoice expected;
};

constexpr ChoiceCase kChosen[] = {
    {"", kNothing, {PanelKernel::baseline, TextKernel::portable, MathBuild::baseline}},
    {"", kAvx2, {PanelKernel::avx2, TextKernel::ssse3, MathBuild::fma}},
    {"", kEverything, {PanelKernel::avx512, TextKernel::ssse3, MathBuild::fma}},
    {"avx2", kEverything, {PanelKernel::avx2, TextKernel::ssse3, MathBuild::fma}},
    {"baseline", kEverything, {PanelKernel::baseline, TextKernel::ssse3, MathBuild::fma}},
    {"portable-text", kAvx2, {PanelKernel::avx2, TextKernel::portable, MathBuild::fma}},
    {" baseline , portable-text,baseline-math ", kEverything,
     {PanelKernel::baseline, TextKernel::portable, MathBuild::baseline}},
    {"avx512,ssse3-text,fma-math", kEverything,
     {PanelKernel::avx512, TextKernel::ssse3, MathBuild::fma}},
    {",,", kAvx2, {PanelKernel::avx2, TextKernel::ssse3, MathBuild::fma}},
};

TEST_CASE(kernel_requests_choose_each_family) {
    for (const ChoiceCase& c : kChosen) {
        auto chosen = velmora::choose_kernels(c.request, c.cpu);
        if (!chosen) {
            velmora_test::record_failure(__FILE__, __LINE__,
                                         std::string(c.request) + ": " + chosen.error());
            continue;
        }
        CHECK(chosen.value() == c.expected);
    }
}

struct RefusalCase {
    const char* request;
    CpuFeatures cpu;
    const char* message;
};

constexpr RefusalCase kRefused[] = {
    {"avx512", kAvx2, "VELMORA_KERNELS: the \"avx512\" kernel does not run on this processor"},
    {"avx2", kNothing, "VELMORA_KERNELS: the \"avx2\" kernel does not run on this processor"},
    {"ssse3-text", kNothing,
     "VELMORA_KERNELS: the \"ssse3-text\" kernel does not run on this processor"},
    {"fma-math", kNothing, "VELMORA_KERNELS: the \"fma-math\" kernel does not run on this processor"},
    {"baseline,avx2", kEverything,
     "VELMORA_KERNELS: \"avx2\" names a second kernel of the same family"},
    {"AVX2", kEverything,
     "VELMORA_KERNELS: unknown kernel \"AVX2\" (known: baseline, avx2, avx512, portable-text, "
     "ssse3-text, baseline-math, fma-math)"},
    {"sse9", kEverything,
     "VELMORA_KERNELS: unknown kernel \"sse9\" (known: baseline, avx2, avx512, portable-text, "
     "ssse3-text, baseline-math, fma-math)"},
};

TEST_CASE(kernel_requests_the_processor_cannot_run_are_refused) {
    for (const RefusalCase& c : kRefused) {
        auto chosen = velmora::choose_kernels(c.request, c.cpu);
        CHECK(!chosen);
        if (!chosen) CHECK_EQ(chosen.error(), std::string(c.message));
    }
}

// Whatever VELMORA_KERNELS says, the registry never picks a kernel this
// processor lacks (a refusal throws instead).
TEST_CASE(chosen_kernels_run_here) {
    try {
        const KernelChoice& chosen = velmora::chosen_kernels();
        CHECK(velmora::kernel_supported(chosen.panels));
        CHECK(velmora::kernel_supported(chosen.text));
        CHECK(velmora::kernel_supported(chosen.math));
    } catch (const velmora::InternalFailure& refused) {
        std::printf("SKIPPED %s\n", refused.what());
    }
}

}  // namespace
