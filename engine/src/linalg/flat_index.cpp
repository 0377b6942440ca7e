// Raising the overflow failure of flat_index, kept out of line.
#include "linalg/flat_index.hpp"

#include <string>

namespace velmora {

void raise_flat_index_overflow(const char* where, std::uint64_t row, std::uint64_t stride,
                               std::uint64_t column) {
    raise_internal_failure(std::string("index out of range in ") + where + ": row " +
                           std::to_string(row) + " at stride " + std::to_string(stride) +
                           " plus column " + std::to_string(column) +
                           " does not fit in 64 bits");
}

}  // namespace velmora
