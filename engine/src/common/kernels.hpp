// The kernel registry: which build of each hot kernel the engine runs (the
// factor panels' sample, the score texts, the math library). The processor
// is asked once; VELMORA_KERNELS, read once, may force a choice. Every kernel
// of a family gives the same bits, so the choice moves speed, never results.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/outcome.hpp"

namespace velmora {

// The posterior sample over the factor panels, by vector width.
enum class PanelKernel { baseline, avx2, avx512 };
// The placing of digits as text.
enum class TextKernel { portable, ssse3 };
// The build of the vendored math library (ln, sin, cos).
enum class MathBuild { baseline, fma };

struct KernelChoice {
    PanelKernel panels = PanelKernel::baseline;
    TextKernel text = TextKernel::portable;
    MathBuild math = MathBuild::baseline;
    bool operator==(const KernelChoice&) const = default;
};

// What the processor (and its operating system) can run, as far as this
// build has kernels for it.
struct CpuFeatures {
    bool ssse3 = false;
    bool avx2 = false;
    bool fma = false;
    bool avx512f = false;
};
const CpuFeatures& cpu_features();

bool kernel_supported(PanelKernel kernel, const CpuFeatures& cpu = cpu_features());
bool kernel_supported(TextKernel kernel, const CpuFeatures& cpu = cpu_features());
bool kernel_supported(MathBuild build, const CpuFeatures& cpu = cpu_features());

// The names VELMORA_KERNELS takes: "baseline", "avx2", "avx512" (panels),
// "portable-text", "ssse3-text", "baseline-math", "fma-math".
const char* kernel_name(PanelKernel kernel);
const char* kernel_name(TextKernel kernel);
const char* kernel_name(MathBuild build);

// The fastest supported kernel of each family, less those `request` (a
// comma-separated list of names, at most one a family) forces. A name that
// is unknown, repeats a family or asks for a kernel the processor lacks is
// refused with a message that says so.
Outcome<KernelChoice, std::string> choose_kernels(std::string_view request,
                                                  const CpuFeatures& cpu);

// The engine's choice: made at its first use from cpu_features() and
// VELMORA_KERNELS. A refused request is an internal failure at every use,
// so no kernel the processor lacks ever runs.
const KernelChoice& chosen_kernels();

}  // namespace velmora
