// FactorPanels: the Cholesky factor as the posterior sample reads it:
// contiguous, 64-byte aligned panels of 16 rows, each panel holding, column
// by column, the 16 entries of its rows. Each row's sum still runs over the
// columns in increasing order from +0.0 with every product rounded on its
// own, so the sample is bit-identical to the plain row-by-row loop, whichever
// kernel (AVX-512, AVX2 or baseline, chosen by common/kernels.hpp) computes it.
//
// A panel keeps only the columns from the first to the last one in which any
// of its rows holds a value other than an exact zero, and of its last
// columns only the lower 8 rows (one cache line a column) where its upper 8
// rows hold nothing but zeros there: the upper triangle of a
// lower-triangular factor is not stored, not even inside the panels on the
// diagonal, and such a factor takes little more than half the room of the
// dense one. The first panel's upper rows are padding when d is not a
// multiple of 16: there the padding costs the fewest entries. Not visiting
// those entries is exact: with finite normals their products are zeros, and
// adding a zero never changes a sum that starts at +0.0 (such a sum is never
// -0.0). Zeros inside a panel's columns are visited, for the same reason
// harmlessly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "common/kernels.hpp"

namespace velmora {

// Whether this processor (and its operating system) can run the kernel.
inline bool panel_kernel_supported(PanelKernel kernel) { return kernel_supported(kernel); }
// The kernel the registry chose: what FactorPanels::sample uses.
inline PanelKernel best_panel_kernel() { return chosen_kernels().panels; }
inline const char* panel_kernel_name(PanelKernel kernel) { return kernel_name(kernel); }

// Storage aligned to a cache line, so that every panel column is too.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t alignment{64};
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), alignment));
    }
    void deallocate(T* p, std::size_t) noexcept {
        ::operator delete(p, alignment);
    }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept {
        return true;
    }
};

class FactorPanels {
public:
    static constexpr std::uint64_t rows_per_panel = 16;

    FactorPanels() = default;
    // The d x d factor, row-major with stride d. Precondition: it holds at
    // least d * d entries (further ones are ignored).
    FactorPanels(std::span<const double> factor, std::uint64_t d);

    std::uint64_t dimensions() const { return d_; }
    // Doubles held, padding of the last panel included.
    std::size_t stored_entries() const { return entries_.size(); }

    // out[i] = scale * (sum over j of factor[i * d + j] * z[j]) + theta[i],
    // for i < d. Preconditions: out, theta and z hold at least d values, and
    // z is finite (as the random source's normals always are).
    void sample(std::span<double> out, std::span<const double> theta, std::span<const double> z,
                double scale) const {
        sample_with(best_panel_kernel(), out, theta, z, scale);
    }
    // The same with the kernel named; an unsupported one is an internal failure.
    void sample_with(PanelKernel kernel, std::span<double> out, std::span<const double> theta,
                     std::span<const double> z, double scale) const;

    bool operator==(const FactorPanels&) const = default;

    // Row 16 p + r - padding of the factor is row r of panel p; rows before
    // the first one are padding.
    struct Panel {
        std::uint64_t offset = 0;        // of its first entry in entries_
        std::uint32_t first_column = 0;  // columns [first_column, end_column):
        std::uint32_t lower_column = 0;  // all 16 rows before this one, the lower 8 from it
        std::uint32_t end_column = 0;
        bool operator==(const Panel&) const = default;
    };
    // The rows before the factor's first in the first panel.
    std::uint64_t padding() const { return (rows_per_panel - d_ % rows_per_panel) % rows_per_panel; }

private:
    std::uint64_t d_ = 0;
    std::vector<Panel> panels_;
    // Panel p: 16 doubles for each column in [first_column, lower_column),
    // then 8 for each column in [lower_column, end_column).
    std::vector<double, CacheLineAllocator<double>> entries_;
};

}  // namespace velmora
