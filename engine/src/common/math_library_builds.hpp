// The two builds of the vendored math library, each compiled under a
// namespace of its own: the baseline one, and on x86-64 one for CPUs with
// AVX2 and FMA (VELMORA_LLVM_LIBC_FMA). Both round every result correctly.
// The engine takes them through correctly_rounded.hpp; only the choice
// between them and the tests that hold each against a reference name them.
#pragma once

namespace velmora_llvm_libc {
double log(double x);
double sin(double x);
double cos(double x);
void sincos(double x, double* sin_x, double* cos_x);
}  // namespace velmora_llvm_libc

#ifdef VELMORA_LLVM_LIBC_FMA
namespace velmora_llvm_libc_fma {
double log(double x);
double sin(double x);
double cos(double x);
void sincos(double x, double* sin_x, double* cos_x);
}  // namespace velmora_llvm_libc_fma
#endif
