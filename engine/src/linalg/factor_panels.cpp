// The panels of the factor and the kernels that sum them. One template body
// serves every instruction set: a kernel differs only in how many lanes a
// vector register holds, and every lane does the same IEEE multiplications
// and additions in the same order (the build forbids contraction, so no fused
// multiply-add appears), which is why all kernels give the same bits.
#include "linalg/factor_panels.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "common/internal_failure.hpp"

// The lane types never cross a function boundary that another translation
// unit sees, so the vector-ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmora {

namespace {

using Panel = FactorPanels::Panel;
constexpr std::uint64_t kRows = FactorPanels::rows_per_panel;
constexpr std::uint64_t kLowerRows = kRows / 2;

struct SampleJob {
    const double* entries;
    const Panel* panels;
    std::uint64_t panel_count;
    std::uint64_t padding;
    const double* z;
    const double* theta;
    double* out;
    double scale;
};

// The 16 row sums of one panel, in as many vector registers as the lanes
// need (8, 4 or 2), each a member of its own so that none goes through
// memory.
template <std::size_t Lanes>
struct PanelSums {
    typedef double Vector __attribute__((vector_size(Lanes * sizeof(double))));
    static constexpr std::size_t kVectors = kRows / Lanes;
    static constexpr std::size_t kLower = kVectors / 2;  // the first vector of the lower 8 rows
    static_assert(kVectors == 2 || kVectors == 4 || kVectors == 8);

    Vector a0{}, a1{}, a2{}, a3{}, a4{}, a5{}, a6{}, a7{};  // +0.0 in every lane

    template <std::size_t V>
    __attribute__((always_inline)) Vector& sum() {
        static_assert(V < kVectors);
        if constexpr (V == 0) return a0;
        else if constexpr (V == 1) return a1;
        else if constexpr (V == 2) return a2;
        else if constexpr (V == 3) return a3;
        else if constexpr (V == 4) return a4;
        else if constexpr (V == 5) return a5;
        else if constexpr (V == 6) return a6;
        else return a7;
    }

    // acc + entries * z, the product rounded before the sum. (Vectors pass
    // by reference: by value, their width would set the calling convention.)
    __attribute__((always_inline)) static void add_product(Vector& acc, const double* entries,
                                                           double z) {
        Vector loaded;
        std::memcpy(&loaded, entries, sizeof loaded);
        const Vector product = loaded * z;
        acc = acc + product;
    }
    // One column's entries of the vectors First, First + 1, ...
    template <std::size_t First, std::size_t... V>
    __attribute__((always_inline)) void add_column(const double* column, double zj,
                                                   std::index_sequence<V...>) {
        (add_product(sum<First + V>(), column + V * Lanes, zj), ...);
    }
    // Columns [from, to) of all 16 rows, from `column` on; returns the end.
    __attribute__((always_inline)) const double* add_columns(const double* column,
                                                             std::uint64_t from, std::uint64_t to,
                                                             const double* z) {
        for (std::uint64_t j = from; j < to; ++j, column += kRows) {
            add_column<0>(column, z[j], std::make_index_sequence<kVectors>{});
        }
        return column;
    }
    // Columns [from, to) of the lower 8 rows, 8 entries a column.
    __attribute__((always_inline)) void add_lower_columns(const double* column, std::uint64_t from,
                                                          std::uint64_t to, const double* z) {
        for (std::uint64_t j = from; j < to; ++j, column += kLowerRows) {
            add_column<kLower>(column, z[j], std::make_index_sequence<kVectors - kLower>{});
        }
    }

    // out[i] = scale * sum + theta[i] for the rows of vector V, where out
    // and theta point at the panel's first row after the `padding` ones.
    template <std::size_t V>
    __attribute__((always_inline)) void finish_vector(double* out, const double* theta,
                                                      double scale, std::uint64_t padding) {
        if (V * Lanes >= padding) {
            const std::uint64_t at = V * Lanes - padding;
            Vector mean;
            std::memcpy(&mean, theta + at, sizeof mean);
            const Vector spread = sum<V>() * scale;
            const Vector beta = spread + mean;
            std::memcpy(out + at, &beta, sizeof beta);
            return;
        }
        if ((V + 1) * Lanes <= padding) return;  // all padding
        double sums[Lanes];
        std::memcpy(sums, &sum<V>(), sizeof sums);
        for (std::uint64_t lane = padding - V * Lanes; lane < Lanes; ++lane) {
            const std::uint64_t at = V * Lanes + lane - padding;
            const double spread = scale * sums[lane];
            out[at] = spread + theta[at];
        }
    }
    template <std::size_t... V>
    __attribute__((always_inline)) void finish(double* out, const double* theta, double scale,
                                               std::uint64_t padding, std::index_sequence<V...>) {
        (finish_vector<V>(out, theta, scale, padding), ...);
    }
    __attribute__((always_inline)) void finish(double* out, const double* theta, double scale,
                                               std::uint64_t padding) {
        finish(out, theta, scale, padding, std::make_index_sequence<kVectors>{});
    }
};

template <std::size_t Lanes>
__attribute__((always_inline)) inline void sample_panels(const SampleJob& job) {
    const double* const entries = job.entries;
    const double* const z = job.z;
    const double* const theta = job.theta;
    double* const out = job.out;
    const double scale = job.scale;
    for (std::uint64_t p = 0; p < job.panel_count; ++p) {
        const Panel panel = job.panels[p];
        PanelSums<Lanes> sums;
        if (panel.first_column != panel.end_column) {  // else maybe no storage at all
            const double* column = sums.add_columns(entries + panel.offset, panel.first_column,
                                                    panel.lower_column, z);
            sums.add_lower_columns(column, panel.lower_column, panel.end_column, z);
        }
        if (p == 0) {
            sums.finish(out, theta, scale, job.padding);
        } else {
            const std::uint64_t first_row = p * kRows - job.padding;
            sums.finish(out + first_row, theta + first_row, scale, 0);
        }
    }
}

void sample_baseline(const SampleJob& job) { sample_panels<2>(job); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) void sample_avx2(const SampleJob& job) { sample_panels<4>(job); }
__attribute__((target("avx512f"))) void sample_avx512(const SampleJob& job) {
    sample_panels<8>(job);
}
#endif

using SampleKernel = void (*)(const SampleJob&);

// Indexed by PanelKernel; the registry says which of them this processor runs.
constexpr SampleKernel kSampleKernels[] = {
    sample_baseline,
#if defined(__x86_64__)
    sample_avx2,
    sample_avx512,
#else
    nullptr,
    nullptr,
#endif
};

SampleKernel kernel_of(PanelKernel kernel) {
    const auto index = static_cast<std::size_t>(kernel);
    check_index("panel kernels", index, std::size(kSampleKernels));
    return kernel_supported(kernel) ? kSampleKernels[index] : nullptr;
}

}  // namespace

FactorPanels::FactorPanels(std::span<const double> factor, std::uint64_t d) : d_(d) {
    if (d > std::numeric_limits<std::uint32_t>::max() || (d != 0 && factor.size() / d < d)) {
        raise_internal_failure("a factor of dimension " + std::to_string(d) + " needs " +
                               "d * d entries; it has " + std::to_string(factor.size()));
    }
    const std::uint64_t pad = padding();
    // Row r of panel p, or nullptr for a padding row.
    const auto row_of = [&](std::uint64_t p, std::uint64_t r) -> const double* {
        const std::uint64_t padded = p * kRows + r;
        return padded < pad ? nullptr : factor.data() + (padded - pad) * d;
    };
    // The columns from the first to the last one in which any of rows
    // [from, to) of panel p holds other than a zero; first >= end for none.
    const auto span_of = [&](std::uint64_t p, std::uint64_t from, std::uint64_t to) {
        std::uint64_t first = d;
        std::uint64_t end = 0;
        for (std::uint64_t r = from; r < to; ++r) {
            const double* row = row_of(p, r);
            if (row == nullptr) continue;
            std::uint64_t b = 0;
            while (b < d && row[b] == 0.0) ++b;  // NaN compares unequal: it is kept
            if (b == d) continue;                // a row of zeros widens nothing
            std::uint64_t e = d;
            while (row[e - 1] == 0.0) --e;
            first = std::min(first, b);
            end = std::max(end, e);
        }
        return std::pair{first, end};
    };
    panels_.resize(static_cast<std::size_t>((d + pad) / kRows));
    std::uint64_t total = 0;
    for (std::uint64_t p = 0; p < panels_.size(); ++p) {
        const auto [upper_first, upper_end] = span_of(p, 0, kLowerRows);
        const auto [lower_first, lower_end] = span_of(p, kLowerRows, kRows);
        std::uint64_t first = std::min(upper_first, lower_first);
        std::uint64_t end = std::max(upper_end, lower_end);
        if (end <= first) first = end = 0;
        // From here on the upper rows hold only zeros.
        const std::uint64_t lower = upper_end <= upper_first ? first : std::clamp(upper_end, first, end);
        panels_[p] = Panel{total, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(lower),
                           static_cast<std::uint32_t>(end)};
        total += kRows * (lower - first) + kLowerRows * (end - lower);
    }
    entries_.resize(static_cast<std::size_t>(total));
    for (std::uint64_t p = 0; p < panels_.size(); ++p) {
        const Panel& panel = panels_[p];
        if (panel.first_column == panel.end_column) continue;  // nothing kept, maybe no storage
        double* const full = entries_.data() + panel.offset;
        double* const lower = full + kRows * (panel.lower_column - panel.first_column);
        for (std::uint64_t r = 0; r < kRows; ++r) {
            const double* row = row_of(p, r);
            if (row == nullptr) continue;  // padding stays zero
            for (std::uint64_t j = panel.first_column; j < panel.lower_column; ++j) {
                full[kRows * (j - panel.first_column) + r] = row[j];
            }
            if (r < kLowerRows) continue;  // zeros from lower_column on
            for (std::uint64_t j = panel.lower_column; j < panel.end_column; ++j) {
                lower[kLowerRows * (j - panel.lower_column) + r - kLowerRows] = row[j];
            }
        }
    }
}

void FactorPanels::sample_with(PanelKernel kernel, std::span<double> out,
                               std::span<const double> theta, std::span<const double> z,
                               double scale) const {
    if (d_ == 0) return;
    check_index("factor sample output", d_ - 1, out.size());
    check_index("factor sample theta", d_ - 1, theta.size());
    check_index("factor sample normals", d_ - 1, z.size());
    const SampleKernel run = kernel_of(kernel);
    if (run == nullptr) {
        raise_internal_failure(std::string("the ") + panel_kernel_name(kernel) +
                               " kernel does not run on this processor");
    }
    run(SampleJob{entries_.data(), panels_.data(), panels_.size(), padding(), z.data(),
                  theta.data(), out.data(), scale});
}

}  // namespace velmora
