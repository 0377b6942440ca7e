// Forwards to the vendored LLVM libc functions, compiled into the core under
// namespaces of our own so that nothing meets the C library's log, sin, cos.
// On x86-64 the build for AVX2 and FMA is there too, taken when the kernel
// registry chooses it; it rounds correctly like the baseline build, so the
// choice moves no bit.
#include "common/correctly_rounded.hpp"

#include <cstddef>
#include <iterator>

#include "common/internal_failure.hpp"
#include "common/kernels.hpp"
#include "common/math_library_builds.hpp"
#include "src/math/cos.h"
#include "src/math/log.h"
#include "src/math/sin.h"
#include "src/math/sincos.h"

namespace velmora::correctly_rounded {

namespace {

struct Functions {
    double (*log)(double);
    double (*sin)(double);
    double (*cos)(double);
    void (*sincos)(double, double*, double*);
};

// Indexed by MathBuild; the registry says which of them this processor runs.
constexpr Functions kBuilds[] = {
    {&LIBC_NAMESPACE::log, &LIBC_NAMESPACE::sin, &LIBC_NAMESPACE::cos, &LIBC_NAMESPACE::sincos},
#ifdef VELMORA_LLVM_LIBC_FMA
    {&velmora_llvm_libc_fma::log, &velmora_llvm_libc_fma::sin, &velmora_llvm_libc_fma::cos,
     &velmora_llvm_libc_fma::sincos},
#endif
};

const Functions& chosen() {
    // Looked up once; a refused VELMORA_KERNELS throws here and so is asked
    // again at the next use.
    static const Functions& functions = [] () -> const Functions& {
        const auto index = static_cast<std::size_t>(chosen_kernels().math);
        check_index("math library builds", index, std::size(kBuilds));
        return kBuilds[index];
    }();
    return functions;
}

}  // namespace

double ln(double x) { return chosen().log(x); }
double sin(double x) { return chosen().sin(x); }
double cos(double x) { return chosen().cos(x); }

SinCos sin_cos(double x) {
    SinCos result{};
    chosen().sincos(x, &result.sin, &result.cos);
    return result;
}

}  // namespace velmora::correctly_rounded
