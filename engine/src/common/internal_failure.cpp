// Raising internal failures, kept out of line so the checks stay small.
#include "common/internal_failure.hpp"

namespace velmora {

void raise_internal_failure(std::string message) {
    throw InternalFailure(std::move(message));
}

void raise_index_out_of_range(const char* where, std::uint64_t index, std::uint64_t length) {
    throw InternalFailure(std::string("index out of range in ") + where + ": index " +
                          std::to_string(index) + " is not below length " +
                          std::to_string(length));
}

}  // namespace velmora
