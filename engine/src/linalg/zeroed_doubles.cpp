// Allocation of externally sized double arrays.
#include "linalg/zeroed_doubles.hpp"

#include <string>

#include "common/internal_failure.hpp"

namespace velmora {

namespace {

[[noreturn]] void raise_too_large(const char* where, std::uint64_t count) {
    raise_internal_failure(std::string("cannot allocate ") + std::to_string(count) +
                           " doubles in " + where);
}

}  // namespace

std::vector<double> zeroed_doubles(const char* where, std::uint64_t count) {
    std::vector<double> out;
    if (count > out.max_size()) raise_too_large(where, count);
    // Memory that merely runs out stays std::bad_alloc: the caller sees MemoryError.
    out.resize(static_cast<std::size_t>(count), 0.0);
    return out;
}

}  // namespace velmora
