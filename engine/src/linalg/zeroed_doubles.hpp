// zeroed_doubles: a zero-filled array of doubles whose length comes from
// outside (a document field, an arm count). A length the process cannot hold
// is an internal failure rather than a stray std::length_error or
// std::bad_alloc escaping the engine.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

std::vector<double> zeroed_doubles(const char* where, std::uint64_t count);

}  // namespace velmora
