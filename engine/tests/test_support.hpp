// A minimal test harness for the engine core: TEST_CASE registers a
// function, CHECK* record failures without stopping the case.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/internal_failure.hpp"
#include "features/arm_texts.hpp"

namespace velmora_test {

struct TestCase {
    const char* name;
    void (*fn)();
};

std::vector<TestCase>& registry();
void record_failure(const char* file, int line, const std::string& what);

struct Registrar {
    Registrar(const char* name, void (*fn)()) { registry().push_back({name, fn}); }
};

template <class A, class B>
void check_eq(const A& a, const B& b, const char* ea, const char* eb, const char* file, int line) {
    if (!(a == b)) {
        std::ostringstream os;
        os << ea << " == " << eb << "  (" << a << " vs " << b << ")";
        record_failure(file, line, os.str());
    }
}

// Bitwise equality of doubles: distinguishes -0.0 and compares NaN payloads.
inline bool same_bits(double a, double b) {
    std::uint64_t x, y;
    std::memcpy(&x, &a, 8);
    std::memcpy(&y, &b, 8);
    return x == y;
}

// A text held for the whole run, for the arm identities tests make.
inline velmora::ArmText held_text(std::string_view text) {
    static velmora::ArmTexts store;
    return store.add(text);
}

}  // namespace velmora_test

#define VT_CONCAT2(a, b) a##b
#define VT_CONCAT(a, b) VT_CONCAT2(a, b)
#define TEST_CASE(name)                                                            \
    static void name();                                                            \
    static ::velmora_test::Registrar VT_CONCAT(registrar_, name)(#name, &name);    \
    static void name()

#define CHECK(expr)                                                                \
    do {                                                                           \
        if (!(expr)) ::velmora_test::record_failure(__FILE__, __LINE__, #expr);    \
    } while (0)

#define CHECK_EQ(a, b) ::velmora_test::check_eq((a), (b), #a, #b, __FILE__, __LINE__)

#define CHECK_BITS(a, b)                                                           \
    do {                                                                           \
        double va_ = (a), vb_ = (b);                                               \
        if (!::velmora_test::same_bits(va_, vb_)) {                                \
            std::ostringstream os_;                                                \
            os_.precision(17);                                                     \
            os_ << #a << " bit-equals " << #b << "  (" << va_ << " vs " << vb_ << ")"; \
            ::velmora_test::record_failure(__FILE__, __LINE__, os_.str());         \
        }                                                                          \
    } while (0)

#define CHECK_INTERNAL_FAILURE(expr)                                               \
    do {                                                                           \
        bool thrown_ = false;                                                      \
        try {                                                                      \
            (void)(expr);                                                          \
        } catch (const ::velmora::InternalFailure&) {                              \
            thrown_ = true;                                                        \
        }                                                                          \
        if (!thrown_)                                                              \
            ::velmora_test::record_failure(__FILE__, __LINE__,                     \
                                           "expected InternalFailure: " #expr);    \
    } while (0)
