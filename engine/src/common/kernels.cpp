// Asking the processor once and reading VELMORA_KERNELS once. Only the
// x86-64 build has kernels beyond the baseline ones.
#include "common/kernels.hpp"

#include <cstdlib>

#include "common/internal_failure.hpp"

namespace velmora {

namespace {

CpuFeatures ask_processor() {
    CpuFeatures cpu;
#if defined(__x86_64__)
    // The answers include whether the operating system saves the state of
    // the wider registers.
    __builtin_cpu_init();
#ifdef VELMORA_SSSE3_TEXT_KERNEL
    cpu.ssse3 = __builtin_cpu_supports("ssse3");
#endif
    cpu.avx2 = __builtin_cpu_supports("avx2");
#ifdef VELMORA_LLVM_LIBC_FMA
    cpu.fma = __builtin_cpu_supports("fma");
#endif
    cpu.avx512f = __builtin_cpu_supports("avx512f");
#endif
    return cpu;
}

// Which family a name forces, and to what.
struct Forced {
    enum class Family { panels, text, math } family;
    KernelChoice value;  // only the family's member counts
    bool supported;
};

bool force(std::string_view name, const CpuFeatures& cpu, Forced& out) {
    constexpr PanelKernel panels[] = {PanelKernel::baseline, PanelKernel::avx2, PanelKernel::avx512};
    constexpr TextKernel texts[] = {TextKernel::portable, TextKernel::ssse3};
    constexpr MathBuild maths[] = {MathBuild::baseline, MathBuild::fma};
    for (const PanelKernel k : panels) {
        if (name == kernel_name(k)) {
            out.family = Forced::Family::panels;
            out.value.panels = k;
            out.supported = kernel_supported(k, cpu);
            return true;
        }
    }
    for (const TextKernel k : texts) {
        if (name == kernel_name(k)) {
            out.family = Forced::Family::text;
            out.value.text = k;
            out.supported = kernel_supported(k, cpu);
            return true;
        }
    }
    for (const MathBuild k : maths) {
        if (name == kernel_name(k)) {
            out.family = Forced::Family::math;
            out.value.math = k;
            out.supported = kernel_supported(k, cpu);
            return true;
        }
    }
    return false;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures cpu = ask_processor();
    return cpu;
}

bool kernel_supported(PanelKernel kernel, const CpuFeatures& cpu) {
    switch (kernel) {
        case PanelKernel::baseline: return true;
        case PanelKernel::avx2: return cpu.avx2;
        case PanelKernel::avx512: return cpu.avx512f;
    }
    return false;
}

bool kernel_supported(TextKernel kernel, const CpuFeatures& cpu) {
    switch (kernel) {
        case TextKernel::portable: return true;
        case TextKernel::ssse3: return cpu.ssse3;
    }
    return false;
}

bool kernel_supported(MathBuild build, const CpuFeatures& cpu) {
    switch (build) {
        case MathBuild::baseline: return true;
        case MathBuild::fma: return cpu.avx2 && cpu.fma;
    }
    return false;
}

const char* kernel_name(PanelKernel kernel) {
    switch (kernel) {
        case PanelKernel::baseline: return "baseline";
        case PanelKernel::avx2: return "avx2";
        case PanelKernel::avx512: return "avx512";
    }
    return "?";
}

const char* kernel_name(TextKernel kernel) {
    switch (kernel) {
        case TextKernel::portable: return "portable-text";
        case TextKernel::ssse3: return "ssse3-text";
    }
    return "?";
}

const char* kernel_name(MathBuild build) {
    switch (build) {
        case MathBuild::baseline: return "baseline-math";
        case MathBuild::fma: return "fma-math";
    }
    return "?";
}

Outcome<KernelChoice, std::string> choose_kernels(std::string_view request,
                                                  const CpuFeatures& cpu) {
    KernelChoice choice;
    if (kernel_supported(PanelKernel::avx2, cpu)) choice.panels = PanelKernel::avx2;
    if (kernel_supported(PanelKernel::avx512, cpu)) choice.panels = PanelKernel::avx512;
    if (kernel_supported(TextKernel::ssse3, cpu)) choice.text = TextKernel::ssse3;
    if (kernel_supported(MathBuild::fma, cpu)) choice.math = MathBuild::fma;

    bool forced[3] = {false, false, false};
    while (!request.empty()) {
        const std::size_t comma = request.find(',');
        const std::string name = trimmed(request.substr(0, comma));
        request = comma == std::string_view::npos ? std::string_view{} : request.substr(comma + 1);
        if (name.empty()) continue;
        Forced f{};
        if (!force(name, cpu, f)) {
            return Failed<std::string>{"VELMORA_KERNELS: unknown kernel \"" + name +
                                       "\" (known: baseline, avx2, avx512, portable-text, "
                                       "ssse3-text, baseline-math, fma-math)"};
        }
        const auto family = static_cast<std::size_t>(f.family);
        if (forced[family]) {
            return Failed<std::string>{"VELMORA_KERNELS: \"" + name +
                                       "\" names a second kernel of the same family"};
        }
        forced[family] = true;
        if (!f.supported) {
            return Failed<std::string>{"VELMORA_KERNELS: the \"" + name +
                                       "\" kernel does not run on this processor"};
        }
        switch (f.family) {
            case Forced::Family::panels: choice.panels = f.value.panels; break;
            case Forced::Family::text: choice.text = f.value.text; break;
            case Forced::Family::math: choice.math = f.value.math; break;
        }
    }
    return choice;
}

const KernelChoice& chosen_kernels() {
    static const Outcome<KernelChoice, std::string> choice = [] {
        const char* request = std::getenv("VELMORA_KERNELS");
        return choose_kernels(request == nullptr ? "" : request, cpu_features());
    }();
    if (!choice) raise_internal_failure(choice.error());
    return choice.value();
}

}  // namespace velmora
