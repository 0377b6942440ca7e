// EngineError: an expected failure of an engine operation, carrying the
// exact text that reaches the caller (as ValueError in Python).
#pragma once

#include <string>

#include "common/outcome.hpp"

namespace velmora {

struct EngineError {
    std::string message;
};

template <class T>
using EngineResult = Outcome<T, EngineError>;

using EngineStatus = Status<EngineError>;

inline Failed<EngineError> engine_error(std::string message) {
    return Failed<EngineError>{EngineError{std::move(message)}};
}

}  // namespace velmora
