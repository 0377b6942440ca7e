// FactorColumns: the Cholesky factor transposed and kept with the state, so
// the posterior sample can sum blocks of rows side by side in vector
// registers. Each row's sum still runs over the columns in increasing order
// from +0.0 with every product rounded on its own, so the result is
// bit-identical to the plain row-by-row loop.
//
// Runs of exact zeros at either end of a row (the upper triangle of a
// lower-triangular factor) are not visited: with finite normals their
// products are zeros, and adding a zero never changes a sum that starts at
// +0.0 (such a sum is never -0.0).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

class FactorColumns {
public:
    FactorColumns() = default;
    // Precondition: factor holds at least d * d entries.
    FactorColumns(std::span<const double> factor, std::uint64_t d);

    bool empty() const { return d_ == 0; }

    // out[i] = scale * (sum over j of factor[i * d + j] * z[j]) + theta[i].
    // Preconditions: out, theta and z hold d values, and z is finite (as the
    // random source's normals always are) so that skipped zeros stay zeros.
    void sample(std::span<double> out, std::span<const double> theta, std::span<const double> z,
                double scale) const;

private:
    std::uint64_t d_ = 0;
    std::vector<double> columns_;         // columns_[j * d + i] = factor[i * d + j]
    std::vector<std::uint32_t> begin_;    // first column of row i worth visiting
    std::vector<std::uint32_t> end_;      // one past the last
};

}  // namespace velmora
