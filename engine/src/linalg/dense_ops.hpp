// The two dense operations of a pull: the posterior sample
// beta = s * L z + theta and the arm scores y = A x. Row-major with an
// explicit stride, every index checked, each row summed in index order from
// +0.0 with every product rounded before it is added.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

std::vector<double> cholesky_sample(std::span<const double> theta, std::span<const double> factor,
                                    std::span<const double> z, double scale, std::uint64_t d);

std::vector<double> mat_vec(std::span<const double> matrix, std::uint64_t rows,
                            std::uint64_t stride, std::span<const double> x);

}  // namespace velmora
