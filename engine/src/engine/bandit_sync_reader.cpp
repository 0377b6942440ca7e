// Reading a sync document into BanditSync: both record forms (object and
// array), defaults, duplicate keys, the nesting limit, and every error text
// with the position the reader stood at.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "engine/bandit_sync.hpp"
#include "engine/flat_or_nested.hpp"
#include "json/double_text.hpp"
#include "json/scanner.hpp"

namespace velmora {

std::string default_optimization_mode() { return "base"; }

namespace {

constexpr std::string_view i64_name = "i64";
constexpr std::string_view usize_name = "usize";
constexpr std::string_view f64_name = "f64";

// Keys in declaration order; the first `*_required` of them are required.
constexpr std::array<std::string_view, 8> bandit_sync_keys = {
    "bandit_id", "name", "theta", "cholesky", "dimensions",
    "optimization_mode", "avg_latency_last_n", "arms"};
constexpr int bandit_sync_required = 5;

constexpr std::array<std::string_view, 7> arm_sync_keys = {
    "arm_id", "model_name", "model_provider", "system_prompt",
    "is_prompt_templated", "is_active", "avg_latency_last_n"};
constexpr int arm_sync_required = 4;

template <std::size_t N>
int field_index(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
        if (keys[i] == key) return static_cast<int>(i);
    }
    return -1;
}

void append_quoted_for_message(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out.append("\\u{");
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    out.push_back('}');
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string describe_number(const json::Number& n) {
    std::string found;
    switch (n.kind) {
        case json::Number::Kind::unsigned_integer:
            found = "integer `" + std::to_string(n.unsigned_value) + "`";
            break;
        case json::Number::Kind::negative_integer:
            found = "integer `" + std::to_string(n.negative_value) + "`";
            break;
        case json::Number::Kind::floating:
            found = "floating point `";
            json::append_double_text(found, n.floating_value);
            found += "`";
            break;
    }
    return found;
}

class SyncDocumentReader {
public:
    explicit SyncDocumentReader(std::string_view text) : s_(text) {}

    bool read_document(BanditSync& doc) {
        if (!read_record(doc)) return false;
        s_.skip_blanks();
        if (!s_.at_end()) return s_.fail_past_next("trailing characters");
        return true;
    }

    const json::ReadError& error() const { return s_.error(); }

private:
    // ------------------------------------------------------------ records

    template <class Record>
    bool read_record(Record& record) {
        s_.skip_blanks();
        if (s_.at_end()) return s_.fail_past_next("EOF while parsing a value");
        const char c = s_.peek();
        if (c != '{' && c != '[') return invalid_type(struct_name(record));
        if (!open_container()) return false;
        s_.advance();
        const bool ok = c == '{' ? read_object_form(record) : read_array_form(record);
        --depth_;
        return ok;
    }

    static std::string_view struct_name(const BanditSync&) { return "struct BanditSync"; }
    static std::string_view struct_name(const ArmSync&) { return "struct ArmSync"; }
    static const auto& keys(const BanditSync&) { return bandit_sync_keys; }
    static const auto& keys(const ArmSync&) { return arm_sync_keys; }
    static int required(const BanditSync&) { return bandit_sync_required; }
    static int required(const ArmSync&) { return arm_sync_required; }

    template <class Record>
    bool read_object_form(Record& record) {
        constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(keys(record))>>;
        std::array<bool, n> seen{};
        bool first = true;
        for (;;) {
            s_.skip_blanks();
            if (s_.at_end()) return s_.fail_past_next("EOF while parsing an object");
            char c = s_.peek();
            if (c == '}') break;
            if (!first) {
                if (c != ',') return s_.fail_past_next("expected `,` or `}`");
                s_.advance();
                s_.skip_blanks();
                if (s_.at_end()) return s_.fail_past_next("EOF while parsing a value");
                c = s_.peek();
            }
            first = false;
            if (c != '"') {
                return s_.fail_past_next(c == '}' ? "trailing comma" : "key must be a string");
            }
            s_.advance();
            std::string_view key;
            if (!s_.read_string(scratch_, key)) return false;
            const int field = field_index(keys(record), key);
            if (field >= 0 && seen[field]) {
                return fail_record_in_object("duplicate field `" + std::string(key) + "`");
            }
            if (!s_.expect_colon()) return false;
            if (field < 0) {
                if (!s_.skip_value()) return false;
                continue;
            }
            seen[field] = true;
            if (!read_field(record, field)) {
                return pending_.empty() ? false : fail_record_in_object(std::move(pending_));
            }
        }
        // At the closing brace: the first missing required field, in order.
        for (int f = 0; f < required(record); ++f) {
            if (!seen[f]) {
                s_.advance();
                return s_.fail_here("missing field `" + std::string(keys(record)[f]) + "`");
            }
        }
        s_.advance();
        for (std::size_t f = required(record); f < n; ++f) {
            if (!seen[f]) apply_default(record, static_cast<int>(f));
        }
        return true;
    }

    template <class Record>
    bool read_array_form(Record& record) {
        constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(keys(record))>>;
        bool first = true;
        bool ended = false;
        for (std::size_t f = 0; f < n; ++f) {
            if (!ended) {
                const Next next = next_element(first);
                if (next == Next::failed) return false;
                ended = next == Next::end;
            }
            if (ended) {
                if (static_cast<int>(f) < required(record)) {
                    return fail_record_in_array("invalid length " + std::to_string(f) +
                                                ", expected " + std::string(struct_name(record)) +
                                                " with " + std::to_string(n) + " elements");
                }
                apply_default(record, static_cast<int>(f));
                continue;
            }
            if (!read_field(record, static_cast<int>(f))) {
                return pending_.empty() ? false : fail_record_in_array(std::move(pending_));
            }
        }
        s_.skip_blanks();
        if (s_.at_end()) return s_.fail_past_next("EOF while parsing a list");
        const char c = s_.peek();
        if (c == ']') {
            s_.advance();
            return true;
        }
        if (c == ',') {
            s_.advance();
            s_.skip_blanks();
            if (!s_.at_end() && s_.peek() == ']') return s_.fail_past_next("trailing comma");
        }
        return s_.fail_past_next("trailing characters");
    }

    enum class Next { element, end, failed };

    // Steps to the next element of an array whose '[' has been consumed:
    // past the comma that must separate it from the previous one.
    Next next_element(bool& first) {
        s_.skip_blanks();
        if (s_.at_end()) return fail(s_.fail_past_next("EOF while parsing a list"));
        const char c = s_.peek();
        if (c == ']') return Next::end;
        if (!first) {
            if (c != ',') return fail(s_.fail_past_next("expected `,` or `]`"));
            s_.advance();
            s_.skip_blanks();
            if (s_.at_end()) return fail(s_.fail_past_next("EOF while parsing a value"));
            if (s_.peek() == ']') return fail(s_.fail_past_next("trailing comma"));
        }
        first = false;
        return Next::element;
    }
    static Next fail(bool) { return Next::failed; }

    // Record-level errors carry no position of their own: they are placed
    // after the blanks that follow and the record's closing bracket, when
    // that comes next (in the array form, after a following comma instead).
    bool fail_record_in_object(std::string text) {
        s_.skip_blanks();
        if (!s_.at_end() && s_.peek() == '}') s_.advance();
        return s_.fail_here(std::move(text));
    }
    bool fail_record_in_array(std::string text) {
        s_.skip_blanks();
        if (!s_.at_end()) {
            if (s_.peek() == ']') {
                s_.advance();
            } else if (s_.peek() == ',') {
                s_.advance();
                s_.skip_blanks();
            }
        }
        return s_.fail_here(std::move(text));
    }

    // ------------------------------------------------------------ fields

    bool read_field(BanditSync& doc, int field) {
        switch (field) {
            case 0: return read_i64(doc.bandit_id);
            case 1: return read_text(doc.name);
            case 2: return read_double_sequence(doc.theta);
            case 3: return read_cholesky(doc.cholesky);
            case 4: return read_usize(doc.dimensions);
            case 5: return read_text(doc.optimization_mode);
            case 6: return read_optional_double(doc.avg_latency_last_n);
            case 7: return read_arms(doc.arms);
        }
        return false;
    }

    bool read_field(ArmSync& arm, int field) {
        switch (field) {
            case 0: return read_i64(arm.arm_id);
            case 1: return read_text(arm.model_name);
            case 2: return read_text(arm.model_provider);
            case 3: return read_text(arm.system_prompt);
            case 4: return read_bool(arm.is_prompt_templated);
            case 5: return read_bool(arm.is_active);
            case 6: return read_optional_double(arm.avg_latency_last_n);
        }
        return false;
    }

    static void apply_default(BanditSync& doc, int field) {
        switch (field) {
            case 5: doc.optimization_mode = default_optimization_mode(); break;
            case 6: doc.avg_latency_last_n.reset(); break;
            case 7: doc.arms.clear(); break;
        }
    }

    static void apply_default(ArmSync& arm, int field) {
        switch (field) {
            case 4: arm.is_prompt_templated = false; break;
            case 5: arm.is_active = true; break;
            case 6: arm.avg_latency_last_n.reset(); break;
        }
    }

    // ------------------------------------------------------------ values

    bool open_container() {
        if (depth_ >= max_open_containers) return s_.fail_past_next("recursion limit exceeded");
        ++depth_;
        return true;
    }

    // A value of the wrong kind: read it whole (its own syntax errors come
    // first) and report what was found. Arrays and objects are reported at
    // their opening bracket.
    bool invalid_type(std::string_view wanted) {
        if (s_.at_end()) return s_.fail_past_next("EOF while parsing a value");
        std::string found;
        const char c = s_.peek();
        switch (c) {
            case 'n':
                s_.advance();
                if (!s_.expect_literal_rest("ull")) return false;
                found = "null";
                break;
            case 't':
                s_.advance();
                if (!s_.expect_literal_rest("rue")) return false;
                found = "boolean `true`";
                break;
            case 'f':
                s_.advance();
                if (!s_.expect_literal_rest("alse")) return false;
                found = "boolean `false`";
                break;
            case '"': {
                s_.advance();
                std::string_view text;
                if (!s_.read_string(scratch_, text)) return false;
                found = "string ";
                append_quoted_for_message(found, text);
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    json::Number number;
                    if (!s_.read_number(number)) return false;
                    found = describe_number(number);
                    break;
                }
                return s_.fail_past_next("expected value");
        }
        return s_.fail_here("invalid type: " + found + ", expected " + std::string(wanted));
    }

    bool at_number() const {
        const char c = s_.peek();
        return c == '-' || (c >= '0' && c <= '9');
    }

    bool read_i64(std::int64_t& out) {
        s_.skip_blanks();
        if (s_.at_end() || !at_number()) return invalid_type(i64_name);
        json::Number n;
        if (!s_.read_number(n)) return false;
        switch (n.kind) {
            case json::Number::Kind::unsigned_integer:
                if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return s_.fail_here("invalid value: " + describe_number(n) + ", expected i64");
                }
                out = static_cast<std::int64_t>(n.unsigned_value);
                return true;
            case json::Number::Kind::negative_integer:
                out = n.negative_value;
                return true;
            case json::Number::Kind::floating:
                break;
        }
        return s_.fail_here("invalid type: " + describe_number(n) + ", expected i64");
    }

    bool read_usize(std::uint64_t& out) {
        s_.skip_blanks();
        if (s_.at_end() || !at_number()) return invalid_type(usize_name);
        json::Number n;
        if (!s_.read_number(n)) return false;
        switch (n.kind) {
            case json::Number::Kind::unsigned_integer:
                out = n.unsigned_value;
                return true;
            case json::Number::Kind::negative_integer:
                return s_.fail_here("invalid value: " + describe_number(n) + ", expected usize");
            case json::Number::Kind::floating:
                break;
        }
        return s_.fail_here("invalid type: " + describe_number(n) + ", expected usize");
    }

    bool read_double(double& out) {
        s_.skip_blanks();
        if (s_.at_end() || !at_number()) return invalid_type(f64_name);
        return s_.read_double(out);
    }

    bool read_optional_double(std::optional<double>& out) {
        s_.skip_blanks();
        if (!s_.at_end() && s_.peek() == 'n') {
            s_.advance();
            if (!s_.expect_literal_rest("ull")) return false;
            out.reset();
            return true;
        }
        double value;
        if (!read_double(value)) return false;
        out = value;
        return true;
    }

    bool read_bool(bool& out) {
        s_.skip_blanks();
        if (!s_.at_end()) {
            const char c = s_.peek();
            if (c == 't' || c == 'f') {
                s_.advance();
                if (!s_.expect_literal_rest(c == 't' ? "rue" : "alse")) return false;
                out = c == 't';
                return true;
            }
        }
        return invalid_type("a boolean");
    }

    bool read_text(std::string& out) {
        s_.skip_blanks();
        if (s_.at_end() || s_.peek() != '"') return invalid_type("a string");
        s_.advance();
        std::string_view text;
        if (!s_.read_string(scratch_, text)) return false;
        out.assign(text);
        return true;
    }

    // Elements of an array field, read by `element` until the closing bracket.
    template <class ReadElement>
    bool read_sequence(ReadElement element) {
        s_.skip_blanks();
        if (s_.at_end() || s_.peek() != '[') return invalid_type("a sequence");
        if (!open_container()) return false;
        s_.advance();
        bool first = true;
        for (;;) {
            const Next next = next_element(first);
            if (next == Next::failed) return false;
            if (next == Next::end) break;
            if (!element()) return false;
        }
        s_.advance();
        --depth_;
        return true;
    }

    bool read_double_sequence(std::vector<double>& out) {
        out.clear();
        return read_sequence([&] {
            double value;
            if (!read_double(value)) return false;
            out.push_back(value);
            return true;
        });
    }

    bool read_arms(std::vector<ArmSync>& arms) {
        arms.clear();
        return read_sequence([&] {
            ArmSync arm;
            if (!read_record(arm)) return false;
            arms.push_back(std::move(arm));
            return true;
        });
    }

    bool read_cholesky(std::vector<double>& out) {
        s_.skip_blanks();
        switch (deserialize_flat_or_nested(s_, depth_, out)) {
            case FlatOrNestedResult::matched: return true;
            case FlatOrNestedResult::syntax_error: return false;
            case FlatOrNestedResult::no_variant: break;
        }
        pending_ = no_flat_or_nested_variant;
        return false;
    }

    json::Scanner s_;
    int depth_ = 0;
    std::string scratch_;
    std::string pending_;  // a record-level error still to be placed
};

}  // namespace

Outcome<BanditSync, std::string> parse_bandit_sync(std::string_view text) {
    SyncDocumentReader reader(text);
    BanditSync doc;
    if (!reader.read_document(doc)) {
        return failed(json::format_read_error(reader.error(), text));
    }
    return doc;
}

}  // namespace velmora
