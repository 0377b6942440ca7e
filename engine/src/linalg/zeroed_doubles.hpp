// zeroed_doubles: a zero-filled array of doubles whose length comes from
// outside (a document field, an arm count). A length no array can have is an
// internal failure rather than a stray std::length_error; memory that runs
// out is std::bad_alloc, which the module reports as MemoryError.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

std::vector<double> zeroed_doubles(const char* where, std::uint64_t count);

}  // namespace velmora
