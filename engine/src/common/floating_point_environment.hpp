// EngineFloatingPoint: the engine computes in its own floating-point
// environment, whatever the calling thread set (a library built with
// fast-math options turns on flush-to-zero at start-up, for one). For its
// lifetime the control register holds round-to-nearest, subnormals kept and
// every exception masked; the caller's value comes back on every path out.
// The register is written only when its control bits differ from the
// engine's, so a caller in the default environment pays one read.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <xmmintrin.h>
#elif !defined(__aarch64__)
#include <cfenv>
#endif

namespace velmora {

class EngineFloatingPoint {
public:
#if defined(__x86_64__)
    // MXCSR: all six exceptions masked (bits 7-12), round to nearest (13-14
    // clear), neither flush-to-zero (15) nor denormals-are-zero (6), no
    // status flag set.
    using Register = std::uint32_t;
    static constexpr Register engine_value = 0x1f80;
    static constexpr Register control_bits = ~Register{0x3f};  // less the status flags
    // The fences keep the compiler from moving memory accesses and calls,
    // and so the computations they feed, across the register's changes.
    static Register read() noexcept {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return _mm_getcsr();
    }
    static void write(Register value) noexcept {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        _mm_setcsr(value);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
#elif defined(__aarch64__)
    // FPCR: round to nearest (RMode clear), no flush-to-zero (FZ, FZ16), no
    // default NaN, no exception traps: every bit clear. The status flags
    // live in FPSR, which the engine leaves alone.
    using Register = std::uint64_t;
    static constexpr Register engine_value = 0;
    static constexpr Register control_bits = ~Register{0};
    static Register read() noexcept {
        Register value;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(value) : : "memory");
        return value;
    }
    static void write(Register value) noexcept {
        __asm__ __volatile__("msr fpcr, %0" : : "r"(value) : "memory");
    }
#else
    // Elsewhere: the rounding direction, the one part the C library reaches.
    using Register = int;
    static constexpr Register engine_value = FE_TONEAREST;
    static constexpr Register control_bits = ~Register{0};
    static Register read() noexcept { return std::fegetround(); }
    static void write(Register value) noexcept { std::fesetround(value); }
#endif

    EngineFloatingPoint() noexcept
        : saved_(read()), changed_((saved_ & control_bits) != engine_value) {
        if (changed_) write(engine_value);
    }
    ~EngineFloatingPoint() {
        if (changed_) write(saved_);
    }
    EngineFloatingPoint(const EngineFloatingPoint&) = delete;
    EngineFloatingPoint& operator=(const EngineFloatingPoint&) = delete;

private:
    Register saved_;
    bool changed_;
};

}  // namespace velmora
