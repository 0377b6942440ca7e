// Sizing arrays by the text they are read from. An array whose remaining
// text is n bytes long can hold at most n / (bytes per element) + 1
// elements, so reserving that bound up front means the array never grows
// (no doubling slack, no transient copy at the last growth); the pages of
// the bound that no element reaches are never touched. After reading, an
// array that used much less than its bound gives the rest back.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <vector>

namespace velmora {

constexpr std::size_t most_elements(std::size_t text_bytes, std::size_t least_element_bytes) {
    return text_bytes / least_element_bytes + 1;
}

// Reserves room for `count` elements, or leaves the array to grow as it
// goes when the allocator refuses a bound that large.
template <class T>
void reserve_for_text(std::vector<T>& v, std::size_t count) noexcept {
    try {
        v.reserve(count);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

// Keeps the capacity when at most a third of it is unused; otherwise moves
// the elements to an array of their exact size.
template <class T>
void release_unused_capacity(std::vector<T>& v) {
    if (v.capacity() - v.size() > v.capacity() / 3) v.shrink_to_fit();
}

}  // namespace velmora
