// ReadError: the first failure met while reading JSON text, as the exact
// error text and the byte offset at which the reader stood.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::json {

struct ReadError {
    std::string text;
    std::size_t offset = 0;
};

// "<text> at line <L> column <C>": L counts line feeds before the offset,
// C counts bytes from the start of that line.
std::string format_read_error(const ReadError& error, std::string_view input);

}  // namespace velmora::json
