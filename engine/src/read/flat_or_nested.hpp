// The two accepted shapes of the cholesky value: an array of numbers, or an
// array of arrays of numbers whose rows are concatenated.
#pragma once

#include <vector>

#include "read/nesting_limit.hpp"
#include "read/cursor.hpp"

namespace velmora {

enum class FlatOrNestedResult {
    matched,
    syntax_error,  // recorded in the cursor, position included
    no_variant,    // well-formed JSON of neither shape
};

// Reads the whole value at the cursor (after blanks) into `out`, sized to
// its numbers; the value may open arrays and objects up to the limit.
FlatOrNestedResult deserialize_flat_or_nested(json::Cursor& cursor, NestingLimit& nesting,
                                              std::vector<double>& out);

}  // namespace velmora
