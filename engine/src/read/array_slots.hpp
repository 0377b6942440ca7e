// Sizing a number array before it is read: the commas of the array plus
// one bound the numbers it holds (exactly, for a flat array or rows that are
// not empty), so the numbers can go straight into an array of their size,
// with no growth and no copy. The count looks for nothing but brackets,
// commas and the characters that rule out an array of numbers, sixteen
// bytes at a time where the processor allows.
#pragma once

#include <cstddef>

namespace velmora::json {

// For the array whose '[' stands just before `p`, with arrays inside it at
// most `inner_depth` deep: its commas plus one, counted up to its closing
// bracket, or up to where the text ends or a string, an object or a deeper
// array first stands, and at most half the bytes to the end of the text,
// plus one. No reader of numbers or rows of numbers stores a number beyond
// that point, so the count bounds what it stores, whatever the text.
std::size_t count_array_slots(const char* p, const char* end, int inner_depth);

}  // namespace velmora::json
