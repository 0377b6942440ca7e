// Forwards to the vendored LLVM libc functions, compiled into the core under
// namespaces of our own so that nothing meets the C library's log, sin, cos.
// On x86-64 the build for AVX2 and FMA is taken when the CPU has both; it
// rounds correctly like the baseline build, so the choice moves no bit.
#include "common/correctly_rounded.hpp"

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

constexpr Functions kBaseline{&LIBC_NAMESPACE::log, &LIBC_NAMESPACE::sin, &LIBC_NAMESPACE::cos,
                              &LIBC_NAMESPACE::sincos};

const Functions& chosen() {
#ifdef VELMORA_LLVM_LIBC_FMA
    static constexpr Functions kFma{&velmora_llvm_libc_fma::log, &velmora_llvm_libc_fma::sin,
                                    &velmora_llvm_libc_fma::cos, &velmora_llvm_libc_fma::sincos};
    // Asked once; the answer includes whether the OS saves the AVX state.
    static const Functions& functions = [] () -> const Functions& {
        __builtin_cpu_init();
        const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        return fma ? kFma : kBaseline;
    }();
    return functions;
#else
    return kBaseline;
#endif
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
