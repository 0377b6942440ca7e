// Turning a reader position into the line and column that messages carry.
#include "json/read_error.hpp"

#include <algorithm>

namespace velmora::json {

std::string format_read_error(const ReadError& error, std::string_view input) {
    const std::size_t offset = std::min(error.offset, input.size());
    const std::string_view before = input.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_feed = before.rfind('\n');
    const std::size_t column = last_feed == std::string_view::npos ? offset : offset - last_feed - 1;
    std::string message = error.text;
    message += " at line ";
    message += std::to_string(line);
    message += " column ";
    message += std::to_string(column);
    return message;
}

}  // namespace velmora::json
