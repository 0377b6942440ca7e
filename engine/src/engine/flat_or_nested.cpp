// Reads the cholesky value in one pass: every number is converted and kept
// while the shape still fits one of the two variants.
#include "engine/flat_or_nested.hpp"

namespace velmora {

namespace {

class ShapeTracker {
public:
    ShapeTracker(int& depth, std::vector<double>& out) : depth_(depth), out_(out) {}

    bool open(json::Scanner& s, char bracket) {
        if (depth_ >= max_open_containers) return s.fail_past_next("recursion limit exceeded");
        ++depth_;
        ++level_;
        if (level_ == 1) {
            top_is_array_ = bracket == '[';
            fits_ = fits_ && top_is_array_;
        } else if (level_ == 2 && bracket == '[') {
            has_rows_ = true;
        } else {
            fits_ = false;
        }
        return true;
    }
    void close() {
        --depth_;
        --level_;
    }
    bool number(json::Scanner& s) {
        double value;
        if (!s.read_double(value)) return false;
        if (level_ == 1) {
            has_numbers_ = true;
        } else if (level_ != 2) {
            fits_ = false;
        }
        if (fits_) out_.push_back(value);
        return true;
    }
    bool string(json::Scanner& s) {
        fits_ = false;
        return s.validate_string();
    }
    bool key(json::Scanner& s) { return s.validate_string(); }
    void literal() { fits_ = false; }

    bool matched() const { return fits_ && top_is_array_ && !(has_numbers_ && has_rows_); }

private:
    int& depth_;
    std::vector<double>& out_;
    int level_ = 0;
    bool fits_ = true;
    bool top_is_array_ = false;
    bool has_numbers_ = false;
    bool has_rows_ = false;
};

}  // namespace

FlatOrNestedResult deserialize_flat_or_nested(json::Scanner& scanner, int& depth,
                                              std::vector<double>& out) {
    out.clear();
    ShapeTracker tracker(depth, out);
    if (!scanner.walk_value(tracker)) return FlatOrNestedResult::syntax_error;
    if (!tracker.matched()) {
        out.clear();
        return FlatOrNestedResult::no_variant;
    }
    out.shrink_to_fit();  // the factor lives as long as the state
    return FlatOrNestedResult::matched;
}

}  // namespace velmora
