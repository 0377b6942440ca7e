// The posterior sample and the arm scores. The loops are written out plainly
// so that every sum runs left to right from +0.0 with each product rounded on
// its own: scores are compared for exact ties, so their last bits matter.
#include "linalg/dense_ops.hpp"

#include <algorithm>

#include "common/internal_failure.hpp"
#include "linalg/flat_index.hpp"
#include "linalg/zeroed_doubles.hpp"

namespace velmora {

std::vector<double> cholesky_sample(std::span<const double> theta, std::span<const double> factor,
                                    std::span<const double> z, double scale, std::uint64_t d) {
    // Rows are appended as they complete, so the result never outgrows theta:
    // a dimension far beyond the inputs fails on its first bad index instead
    // of asking for memory it could never fill.
    std::vector<double> beta;
    beta.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(d, theta.size())));
    for (std::uint64_t i = 0; i < d; ++i) {
        double acc = +0.0;
        for (std::uint64_t j = 0; j < d; ++j) {
            const std::uint64_t at = flat_index("cholesky_sample", i, d, j, factor.size());
            check_index("cholesky_sample", j, z.size());
            const double product = factor[at] * z[j];
            acc = acc + product;
        }
        check_index("cholesky_sample", i, theta.size());
        const double spread = scale * acc;
        beta.push_back(spread + theta[i]);
    }
    return beta;
}

std::vector<double> mat_vec(std::span<const double> matrix, std::uint64_t rows,
                            std::uint64_t stride, std::span<const double> x) {
    // With no columns every row is an empty sum; nothing bounds the row count
    // but the allocation itself.
    if (stride == 0) return zeroed_doubles("mat_vec", rows);

    std::vector<double> y;
    y.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(rows, matrix.size() / stride)));
    for (std::uint64_t k = 0; k < rows; ++k) {
        double acc = +0.0;
        for (std::uint64_t l = 0; l < stride; ++l) {
            const std::uint64_t at = flat_index("mat_vec", k, stride, l, matrix.size());
            check_index("mat_vec", l, x.size());
            const double product = matrix[at] * x[l];
            acc = acc + product;
        }
        y.push_back(acc);
    }
    return y;
}

}  // namespace velmora
