// Reading a sync document into BanditSync. Each record is described by one
// table of its fields (key, required or not, how the value is read, what an
// absent field becomes); one reader serves both records in both their forms
// (object and array), with the duplicate, missing-field and length checks,
// and the nesting limit. The JSON syntax itself is the cursor's.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/capacity_from_text.hpp"
#include "read/bandit_sync.hpp"
#include "read/flat_or_nested.hpp"
#include "read/nesting_limit.hpp"
#include "read/cursor.hpp"

namespace velmora {

std::string default_optimization_mode() { return "base"; }

namespace {

using json::Cursor;
using json::FoundValue;
using json::ReadErrorReason;
using Step = Cursor::Step;

constexpr std::string_view i64_name = "i64";
constexpr std::string_view usize_name = "usize";
constexpr std::string_view f64_name = "f64";

// The shortest arm text, `[0,"","",""]`, with the comma after it.
constexpr std::size_t least_arm_bytes = 13;

class SyncDocumentReader;

template <class Record>
struct Field {
    std::string_view key;
    bool required;
    bool (*read)(SyncDocumentReader&, Record&);
    void (*set_default)(Record&);  // for a field that is not required
};

// The name and the field table of each record, in declaration order; the
// required fields come first.
template <class Record>
struct RecordTable;

class SyncDocumentReader {
public:
    explicit SyncDocumentReader(std::string_view text) : cursor_(text) {}

    bool read_document(BanditSync& doc);

    const json::ReadError& error() const { return cursor_.error(); }

    // ------------------------------------------------------------ values
    // Each reads one field's value, after the blanks before it.

    bool read_i64(std::int64_t& out) {
        json::Number n;
        if (!read_number(n, i64_name)) return false;
        switch (n.kind) {
            case json::Number::Kind::unsigned_integer:
                if (n.unsigned_value >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return fail_number(ReadErrorReason::invalid_value, n, i64_name);
                }
                out = static_cast<std::int64_t>(n.unsigned_value);
                return true;
            case json::Number::Kind::negative_integer:
                out = n.negative_value;
                return true;
            case json::Number::Kind::floating:
                break;
        }
        return fail_number(ReadErrorReason::invalid_type, n, i64_name);
    }

    bool read_usize(std::uint64_t& out) {
        json::Number n;
        if (!read_number(n, usize_name)) return false;
        switch (n.kind) {
            case json::Number::Kind::unsigned_integer:
                out = n.unsigned_value;
                return true;
            case json::Number::Kind::negative_integer:
                return fail_number(ReadErrorReason::invalid_value, n, usize_name);
            case json::Number::Kind::floating:
                break;
        }
        return fail_number(ReadErrorReason::invalid_type, n, usize_name);
    }

    bool read_double(double& out) {
        cursor_.skip_blanks();
        if (cursor_.at_end() || !Cursor::starts_number(cursor_.peek())) {
            return invalid_type(f64_name);
        }
        return cursor_.read_double(out);
    }

    bool read_optional_double(std::optional<double>& out) {
        cursor_.skip_blanks();
        if (!cursor_.at_end() && cursor_.peek() == 'n') {
            cursor_.advance();
            if (!cursor_.expect_literal_rest("ull")) return false;
            out.reset();
            return true;
        }
        double value;
        if (!read_double(value)) return false;
        out = value;
        return true;
    }

    bool read_bool(bool& out) {
        cursor_.skip_blanks();
        if (!cursor_.at_end()) {
            const char c = cursor_.peek();
            if (c == 't' || c == 'f') {
                cursor_.advance();
                if (!cursor_.expect_literal_rest(c == 't' ? "rue" : "alse")) return false;
                out = c == 't';
                return true;
            }
        }
        return invalid_type("a boolean");
    }

    bool read_text(std::string& out) {
        std::string_view text;
        if (!read_string(text)) return false;
        out.assign(text);
        return true;
    }

    // An arm's text goes straight into the document's store.
    bool read_arm_text(ArmText& out) {
        std::string_view text;
        if (!read_string(text)) return false;
        out = arm_texts_->add(text);
        return true;
    }

    bool read_double_sequence(std::vector<double>& out) {
        out.clear();
        if (!open_sequence()) return false;
        reserve_for_text(out, cursor_.number_slots(0));  // exactly, for a well-formed array
        switch (cursor_.read_number_elements(out)) {
            case Cursor::NumbersEnd::closed: break;
            case Cursor::NumbersEnd::failed: return false;
            case Cursor::NumbersEnd::other_element: return invalid_type(f64_name);
        }
        nesting_.close();
        return true;
    }

    bool read_cholesky(std::vector<double>& out) {
        switch (deserialize_flat_or_nested(cursor_, nesting_, out)) {
            case FlatOrNestedResult::matched: return true;
            case FlatOrNestedResult::syntax_error: return false;
            case FlatOrNestedResult::no_variant: break;
        }
        pending_ = ReadErrorReason::no_flat_or_nested_variant;
        return false;
    }

    bool read_arms(ArmSyncs& arms);

private:
    // ------------------------------------------------------------ records

    template <class Record>
    bool read_record(Record& record) {
        if (!cursor_.at_value()) return false;
        const char c = cursor_.peek();
        if (c != '{' && c != '[') return invalid_type(RecordTable<Record>::name);
        if (!nesting_.open(cursor_)) return false;
        cursor_.advance();
        const bool ok = c == '{' ? read_object_form(record) : read_array_form(record);
        nesting_.close();
        return ok;
    }

    template <class Record>
    bool read_object_form(Record& record);
    template <class Record>
    bool read_array_form(Record& record);

    template <class Record>
    static int field_index(std::string_view key) {
        int index = 0;
        for (const Field<Record>& field : RecordTable<Record>::fields) {
            if (field.key == key) return index;
            ++index;
        }
        return -1;
    }

    // A failed field read: its own error, or a record-level one still to be
    // placed past what follows the value.
    bool field_failed(bool in_object) {
        if (!pending_) return false;
        const ReadErrorReason reason = *pending_;
        pending_.reset();
        if (in_object) {
            cursor_.step_over_object_close();
        } else {
            cursor_.step_over_array_close_or_comma();
        }
        return cursor_.fail_here(reason);
    }

    // ------------------------------------------------------------ helpers

    // Blanks and the '[' of an array field, counted as open.
    bool open_sequence() {
        cursor_.skip_blanks();
        if (cursor_.at_end() || cursor_.peek() != '[') return invalid_type("a sequence");
        if (!nesting_.open(cursor_)) return false;
        cursor_.advance();
        return true;
    }

    bool read_string(std::string_view& out) {
        cursor_.skip_blanks();
        if (cursor_.at_end() || cursor_.peek() != '"') return invalid_type("a string");
        cursor_.advance();
        return cursor_.read_string(scratch_, out);
    }

    bool read_number(json::Number& out, std::string_view wanted) {
        cursor_.skip_blanks();
        if (cursor_.at_end() || !Cursor::starts_number(cursor_.peek())) return invalid_type(wanted);
        return cursor_.read_number(out);
    }

    // A value of the wrong kind: read whole (its own syntax errors come
    // first) and reported past it, or at its bracket.
    bool invalid_type(std::string_view wanted) {
        FoundValue found;
        if (!cursor_.read_found_value(scratch_, found)) return false;
        return cursor_.fail_value(ReadErrorReason::invalid_type, std::move(found), wanted);
    }

    bool fail_number(ReadErrorReason reason, const json::Number& n, std::string_view wanted) {
        return cursor_.fail_value(reason, json::found_number(n), wanted);
    }

    Cursor cursor_;
    NestingLimit nesting_;
    std::string scratch_;
    ArmTexts* arm_texts_ = nullptr;  // the store of the arms being read
    std::optional<ReadErrorReason> pending_;
};

// ---------------------------------------------------------------- tables

using R = SyncDocumentReader;

template <>
struct RecordTable<BanditSync> {
    static constexpr std::string_view name = "struct BanditSync";
    static constexpr Field<BanditSync> fields[] = {
        {"bandit_id", true, [](R& r, BanditSync& d) { return r.read_i64(d.bandit_id); }, nullptr},
        {"name", true, [](R& r, BanditSync& d) { return r.read_text(d.name); }, nullptr},
        {"theta", true, [](R& r, BanditSync& d) { return r.read_double_sequence(d.theta); },
         nullptr},
        {"cholesky", true, [](R& r, BanditSync& d) { return r.read_cholesky(d.cholesky); },
         nullptr},
        {"dimensions", true, [](R& r, BanditSync& d) { return r.read_usize(d.dimensions); },
         nullptr},
        {"optimization_mode", false,
         [](R& r, BanditSync& d) { return r.read_text(d.optimization_mode); },
         [](BanditSync& d) { d.optimization_mode = default_optimization_mode(); }},
        {"avg_latency_last_n", false,
         [](R& r, BanditSync& d) { return r.read_optional_double(d.avg_latency_last_n); },
         [](BanditSync& d) { d.avg_latency_last_n.reset(); }},
        {"arms", false, [](R& r, BanditSync& d) { return r.read_arms(d.arms); },
         [](BanditSync& d) { d.arms = ArmSyncs(); }},
    };
};

template <>
struct RecordTable<ArmSync> {
    static constexpr std::string_view name = "struct ArmSync";
    static constexpr Field<ArmSync> fields[] = {
        {"arm_id", true, [](R& r, ArmSync& a) { return r.read_i64(a.arm_id); }, nullptr},
        {"model_name", true, [](R& r, ArmSync& a) { return r.read_arm_text(a.model_name); },
         nullptr},
        {"model_provider", true,
         [](R& r, ArmSync& a) { return r.read_arm_text(a.model_provider); }, nullptr},
        {"system_prompt", true, [](R& r, ArmSync& a) { return r.read_arm_text(a.system_prompt); },
         nullptr},
        {"is_prompt_templated", false,
         [](R& r, ArmSync& a) { return r.read_bool(a.is_prompt_templated); },
         [](ArmSync& a) { a.is_prompt_templated = false; }},
        {"is_active", false, [](R& r, ArmSync& a) { return r.read_bool(a.is_active); },
         [](ArmSync& a) { a.is_active = true; }},
        {"avg_latency_last_n", false,
         [](R& r, ArmSync& a) { return r.read_optional_double(a.avg_latency_last_n); },
         [](ArmSync& a) { a.avg_latency_last_n.reset(); }},
    };
};

// ---------------------------------------------------------------- forms

template <class Record>
bool SyncDocumentReader::read_object_form(Record& record) {
    constexpr std::span<const Field<Record>> fields = RecordTable<Record>::fields;
    static_assert(fields.size() <= 32);
    std::uint32_t seen = 0;
    for (Step step = cursor_.first_member(); step != Step::end; step = cursor_.next_member()) {
        if (step == Step::failed) return false;
        std::string_view key;
        if (!cursor_.read_string(scratch_, key)) return false;
        const int index = field_index<Record>(key);
        const std::uint32_t bit = index >= 0 ? std::uint32_t{1} << index : 0;
        if ((seen & bit) != 0) {
            // Before the value, which may be malformed.
            cursor_.step_over_object_close();
            cursor_.fail_here(ReadErrorReason::duplicate_field);
            cursor_.error().key = fields[static_cast<std::size_t>(index)].key;
            return false;
        }
        if (!cursor_.member_colon()) return false;
        if (index < 0) {
            if (!cursor_.skip_value()) return false;
            continue;
        }
        seen |= bit;
        if (!fields[static_cast<std::size_t>(index)].read(*this, record)) {
            return field_failed(true);
        }
    }
    // Past the closing brace: the first missing required field, in order.
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if ((seen >> f) & 1) continue;
        if (fields[f].required) {
            cursor_.fail_here(ReadErrorReason::missing_field);
            cursor_.error().key = fields[f].key;
            return false;
        }
        fields[f].set_default(record);
    }
    return true;
}

template <class Record>
bool SyncDocumentReader::read_array_form(Record& record) {
    constexpr std::span<const Field<Record>> fields = RecordTable<Record>::fields;
    Step step = cursor_.first_element();
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (step == Step::failed) return false;
        if (step == Step::end) {
            // Past the closing bracket.
            if (fields[f].required) {
                cursor_.fail_here(ReadErrorReason::invalid_length);
                json::ReadError& error = cursor_.error();
                error.length = f;
                error.wanted = RecordTable<Record>::name;
                error.expected_length = fields.size();
                return false;
            }
            fields[f].set_default(record);
            continue;
        }
        if (!fields[f].read(*this, record)) return field_failed(false);
        if (f + 1 < fields.size()) step = cursor_.next_element();
    }
    return step == Step::end || cursor_.end_of_fixed_array();
}

bool SyncDocumentReader::read_document(BanditSync& doc) {
    return read_record(doc) && cursor_.end_of_text();
}

bool SyncDocumentReader::read_arms(ArmSyncs& arms) {
    if (!open_sequence()) return false;
    const std::size_t most = most_elements(cursor_.remaining(), least_arm_bytes);
    reserve_for_text(arms.identities, most);
    reserve_for_text(arms.activities, most);
    arms.texts = ArmTexts(cursor_.remaining());
    arm_texts_ = &arms.texts;
    Step step = cursor_.first_element();
    for (; step == Step::item; step = cursor_.next_element()) {
        ArmSync arm;
        if (!read_record(arm)) return false;
        arms.push_back(arm);
    }
    if (step == Step::failed) return false;
    nesting_.close();
    release_unused_capacity(arms.identities);
    release_unused_capacity(arms.activities);
    return true;
}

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
