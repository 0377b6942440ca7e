// Tests of the engine's ln, sin and cos against MPFR, which rounds every
// result correctly by construction: random inputs over the ranges the engine
// feeds them (uniforms k * 2^-53, Box-Muller angles, query lengths up to
// 2^64 - 1) and published hard-to-round cases. Each build of the library is
// held against the reference: the baseline one, and on x86-64 the AVX2 and
// FMA one where this CPU can run it, whichever the engine has chosen.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/correctly_rounded.hpp"
#include "common/math_library_builds.hpp"
#include "test_support.hpp"

#ifdef VELMORA_HAVE_MPFR
#include <mpfr.h>
#endif

namespace cr = velmora::correctly_rounded;


namespace {

constexpr double kTwoPi = 6.283185307179586;

// Lefevre and Muller, "Worst cases for correct rounding of the elementary
// functions in double precision" (ARITH 15, 2001): inputs whose results lie
// closest to a rounding boundary, in the paper's ranges.
constexpr double kLogWorstCases[] = {0x1.ea71d85cee020p-509, 0x1.9476e304cd7c7p-384,
                                     0x1.26e9c4d327960p-232, 0x1.613955dc802f8p-35,
                                     0x1.62a88613629b6p678};
constexpr double kSinWorstCases[] = {0x1.e0000000001c2p-20, 0x1.598bae9e632f6p-7,
                                     0x1.fe767739d0f6dp-2, 0x1.921fb54442d18p0,
                                     0x1.6756745770a51p1};
constexpr double kCosWorstCases[] = {0x1.8000000000009p-23, 0x1.8000000000024p-22,
                                     0x1.2000000000f30p-18, 0x1.06b505550e6b2p-9,
                                     0x1.97ccd3d2c438fp-6,  0x1.6b8a6273d7c21p0};

enum class Function { ln, sin, cos };

const char* name_of(Function f) {
    switch (f) {
        case Function::ln: return "ln";
        case Function::sin: return "sin";
        case Function::cos: return "cos";
    }
    return "?";
}

struct Variant {
    const char* name;
    double (*log)(double);
    double (*sin)(double);
    double (*cos)(double);
    void (*sincos)(double, double*, double*);

    double operator()(Function f, double x) const {
        switch (f) {
            case Function::ln: return log(x);
            case Function::sin: return sin(x);
            case Function::cos: return cos(x);
        }
        return 0.0;
    }
};

double engine(Function f, double x) {
    switch (f) {
        case Function::ln: return cr::ln(x);
        case Function::sin: return cr::sin(x);
        case Function::cos: return cr::cos(x);
    }
    return 0.0;
}

// The builds this CPU can run.
std::vector<Variant> variants() {
    std::vector<Variant> found{{"baseline", &velmora_llvm_libc::log, &velmora_llvm_libc::sin,
                                &velmora_llvm_libc::cos, &velmora_llvm_libc::sincos}};
#ifdef VELMORA_LLVM_LIBC_FMA
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        found.push_back({"avx2+fma", &velmora_llvm_libc_fma::log, &velmora_llvm_libc_fma::sin,
                         &velmora_llvm_libc_fma::cos, &velmora_llvm_libc_fma::sincos});
    } else {
        static bool said = false;
        if (!said) std::cerr << "note: this CPU lacks AVX2 or FMA: only the baseline build is tested\n";
        said = true;
    }
#endif
    return found;
}

std::string hex(double x) {
    std::ostringstream os;
    os << std::hexfloat << x;
    return os.str();
}

// Uniforms as next_f64 makes them, k * 2^-53: every bit length of k, so the
// tiny ones near 2^-53 are as well covered as those near 1.
double random_uniform(std::mt19937_64& bits) {
    const int length = static_cast<int>(bits() % 53) + 1;
    std::uint64_t k = bits() >> (64 - length);
    k |= std::uint64_t{1} << (length - 1);
    return static_cast<double>(k) * 0x1.0p-53;
}

// Query lengths of every bit length up to 64, converted as the pull does.
double random_query_length(std::mt19937_64& bits) {
    const int length = static_cast<int>(bits() % 64) + 1;
    std::uint64_t n = length == 64 ? bits() : bits() >> (64 - length);
    n |= std::uint64_t{1} << (length - 1);
    return static_cast<double>(n);
}

double random_angle(std::mt19937_64& bits) {
    return static_cast<double>(bits() >> 11) * 0x1.0p-53 * kTwoPi;
}

#ifdef VELMORA_HAVE_MPFR

// The correctly rounded double of f(x): MPFR at 53 bits with the double
// exponent range, subnormals included.
class Reference {
public:
    Reference() {
        saved_emin_ = mpfr_get_emin();
        saved_emax_ = mpfr_get_emax();
        mpfr_set_emin(-1073);
        mpfr_set_emax(1024);
        mpfr_init2(x_, 53);
        mpfr_init2(y_, 53);
    }
    ~Reference() {
        mpfr_clear(x_);
        mpfr_clear(y_);
        mpfr_set_emin(saved_emin_);
        mpfr_set_emax(saved_emax_);
    }
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    double operator()(Function f, double x) {
        mpfr_set_d(x_, x, MPFR_RNDN);  // exact
        int inexact = 0;
        switch (f) {
            case Function::ln: inexact = mpfr_log(y_, x_, MPFR_RNDN); break;
            case Function::sin: inexact = mpfr_sin(y_, x_, MPFR_RNDN); break;
            case Function::cos: inexact = mpfr_cos(y_, x_, MPFR_RNDN); break;
        }
        mpfr_subnormalize(y_, inexact, MPFR_RNDN);
        return mpfr_get_d(y_, MPFR_RNDN);  // exact: y already has 53 bits
    }

private:
    mpfr_t x_;
    mpfr_t y_;
    mpfr_exp_t saved_emin_;
    mpfr_exp_t saved_emax_;
};

// Compares f on every input with MPFR, as the engine calls it and in each
// build, and reports the first few misses with their inputs in hex, so that
// a failure names a reproducible case.
template <class Inputs>
void check_against_mpfr(Function f, const char* range, int count, Inputs next_input) {
    Reference reference;
    const std::vector<Variant> builds = variants();
    int misses = 0;
    auto compare = [&](const char* build, double x, double actual, double expected) {
        if (!velmora_test::same_bits(actual, expected) && ++misses <= 5) {
            velmora_test::record_failure(
                __FILE__, __LINE__,
                std::string(name_of(f)) + "(" + hex(x) + ") over " + range + ", " + build +
                    ": " + hex(actual) + ", correctly rounded " + hex(expected));
        }
    };
    for (int i = 0; i < count; ++i) {
        const double x = next_input(i);
        const double expected = reference(f, x);
        compare("engine", x, engine(f, x), expected);
        for (const Variant& build : builds) compare(build.name, x, build(f, x), expected);
    }
    if (misses > 5) {
        velmora_test::record_failure(__FILE__, __LINE__,
                                     std::string(name_of(f)) + " over " + range + ": " +
                                         std::to_string(misses) + " misses in all");
    }
}

#else

void skip_loudly(const char* test) {
    std::cerr << "SKIPPED " << test
              << ": the core tests were built without MPFR (install libmpfr-dev)\n";
}

#endif

}  // namespace

TEST_CASE(correctly_rounded_ln_matches_mpfr_over_the_engines_ranges) {
#ifdef VELMORA_HAVE_MPFR
    std::mt19937_64 bits(0x1D0C);
    check_against_mpfr(Function::ln, "uniforms k * 2^-53", 200000,
                       [&](int) { return random_uniform(bits); });
    // The ends: the smallest uniforms, and those just below 1.
    check_against_mpfr(Function::ln, "the smallest uniforms", 4096,
                       [](int i) { return static_cast<double>(i + 1) * 0x1.0p-53; });
    check_against_mpfr(Function::ln, "uniforms just below 1", 4096,
                       [](int i) { return 1.0 - static_cast<double>(i + 1) * 0x1.0p-53; });
    check_against_mpfr(Function::ln, "query lengths", 100000,
                       [&](int) { return random_query_length(bits); });
    check_against_mpfr(Function::ln, "small query lengths", 5000,
                       [](int i) { return static_cast<double>(i + 1); });
    check_against_mpfr(Function::ln, "published worst cases",
                       static_cast<int>(std::size(kLogWorstCases)),
                       [](int i) { return kLogWorstCases[i]; });
#else
    skip_loudly("correctly_rounded_ln_matches_mpfr_over_the_engines_ranges");
#endif
}

TEST_CASE(correctly_rounded_sin_and_cos_match_mpfr_over_the_engines_angles) {
#ifdef VELMORA_HAVE_MPFR
    std::mt19937_64 bits(0x5C05);
    for (Function f : {Function::sin, Function::cos}) {
        check_against_mpfr(f, "angles u * 6.283185307179586", 100000,
                           [&](int) { return random_angle(bits); });
        // Tiny angles, where sin(x) is x and cos(x) is 1 to the last bits.
        check_against_mpfr(f, "the smallest angles", 4096, [](int i) {
            return static_cast<double>(i + 1) * 0x1.0p-53 * kTwoPi;
        });
        // The largest angles, just below 2 pi.
        check_against_mpfr(f, "angles just below 2 pi", 4096, [](int i) {
            return (1.0 - static_cast<double>(i + 1) * 0x1.0p-53) * kTwoPi;
        });
    }
    check_against_mpfr(Function::sin, "published worst cases",
                       static_cast<int>(std::size(kSinWorstCases)),
                       [](int i) { return kSinWorstCases[i]; });
    check_against_mpfr(Function::cos, "published worst cases",
                       static_cast<int>(std::size(kCosWorstCases)),
                       [](int i) { return kCosWorstCases[i]; });
#else
    skip_loudly("correctly_rounded_sin_and_cos_match_mpfr_over_the_engines_angles");
#endif
}

// The combined evaluation must give the bits of the separate ones, in the
// engine and in each build; and the builds must agree with each other.
TEST_CASE(correctly_rounded_sin_cos_gives_the_bits_of_sin_and_cos_in_every_build) {
    const std::vector<Variant> builds = variants();
    std::mt19937_64 bits(0x51C0);
    int misses = 0;
    auto compare = [&misses](double actual, double expected) {
        if (!velmora_test::same_bits(actual, expected) && ++misses <= 5) {
            CHECK_BITS(actual, expected);
        }
    };
    for (int i = 0; i < 200000; ++i) {
        const double phi = i < 4 ? 0.0 : random_angle(bits);
        const double u = random_uniform(bits);
        const cr::SinCos both = cr::sin_cos(phi);
        compare(both.sin, cr::sin(phi));
        compare(both.cos, cr::cos(phi));
        for (const Variant& build : builds) {
            double s = 0.0;
            double c = 0.0;
            build.sincos(phi, &s, &c);
            compare(s, both.sin);
            compare(c, both.cos);
            compare(build.sin(phi), both.sin);
            compare(build.cos(phi), both.cos);
            compare(build.log(u), cr::ln(u));
        }
    }
    CHECK_EQ(misses, 0);
    for (double hard : kSinWorstCases) CHECK_BITS(cr::sin_cos(hard).sin, cr::sin(hard));
    for (double hard : kCosWorstCases) CHECK_BITS(cr::sin_cos(hard).cos, cr::cos(hard));
}

TEST_CASE(correctly_rounded_exact_and_special_values) {
    CHECK_BITS(cr::ln(1.0), 0.0);
    CHECK_BITS(cr::sin(0.0), 0.0);
    CHECK_BITS(cr::cos(0.0), 1.0);
    CHECK_BITS(cr::sin_cos(0.0).sin, 0.0);
    CHECK_BITS(cr::sin_cos(0.0).cos, 1.0);
    // ln 2^-53 = -53 ln 2, the far end of the uniforms: rho stays below 8.58.
    CHECK_BITS(cr::ln(0x1.0p-53), -0x1.25e4f7b2737fap+5);
    CHECK(std::sqrt(-2.0 * cr::ln(0x1.0p-53)) < 8.58);
    // The query term of 100 that the pull documents.
    CHECK_BITS(cr::ln(100.0), 4.605170185988092);
    CHECK_BITS(cr::ln(1000.0), 6.907755278982137);
    CHECK(std::isinf(cr::ln(0.0)) && cr::ln(0.0) < 0.0);
    CHECK(std::isnan(cr::ln(-1.0)));
    CHECK(std::isnan(cr::sin(INFINITY)) && std::isnan(cr::cos(INFINITY)));
}
