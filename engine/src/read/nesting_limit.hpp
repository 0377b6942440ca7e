// NestingLimit: the arrays and objects open at once while the fields of a
// sync document are read, the document itself included, at most 127.
// Values skipped under keys that name no field do not count.
#pragma once

#include "read/cursor.hpp"

namespace velmora {

class NestingLimit {
public:
    static constexpr int most_open = 127;

    // Before the cursor consumes an opening bracket: one more may open, or
    // "recursion limit exceeded" just past it.
    bool open(json::Cursor& cursor) {
        if (open_ >= most_open) {
            return cursor.fail_past_next(json::ReadErrorReason::recursion_limit_exceeded);
        }
        ++open_;
        return true;
    }
    void close() { --open_; }

    int open_now() const { return open_; }
    void reset_to(int open) { open_ = open; }

private:
    int open_ = 0;
};

}  // namespace velmora
