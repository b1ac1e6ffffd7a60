#pragma once

// The strict reader for the app's own JSON files. Unlike a general-purpose
// DOM parser it keeps every member of an object in order (so repeated keys
// can be refused), refuses a byte-order mark and anything after the value,
// and reports every problem with its line and column.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv::base::json {

struct Pos {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Member;

struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    Pos pos; // where the value ends, as a streaming reader would report it
    bool boolean = false;
    std::string text; // the string's content, or the number as written
    // Numbers: whether it was written without fraction or exponent, and its
    // value when it fits a 64-bit integer.
    bool integral = false;
    bool negative = false;
    bool fits_u64 = false;
    bool fits_i64 = false;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double number = 0;
    std::vector<Value> items;
    std::vector<Member> members;
};

struct Member {
    std::string key;
    Pos key_pos;
    Value value;
};

// Parses exactly one JSON value, with white space around it.
Result<Value> parse(std::string_view text);

// "<message> at line L column C"
std::string at(const std::string& message, Pos pos);

// Describes a value the way type errors name it: null, boolean `true`,
// integer `7`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& v);

// "invalid type: <describe(v)>, expected <expected> at line L column C"
Error invalid_type(const Value& v, std::string_view expected);

// Decoding helpers shared by the file records.
Result<bool> as_bool(const Value& v);
Result<std::string> as_string(const Value& v);
// A whole number within [0, max]; `name` is the type in messages (u16, u32).
Result<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max, std::string_view name);
Result<std::size_t> as_enum(const Value& v, std::initializer_list<std::string_view> words);

// The first key that occurs twice in one object, anywhere in `v` (the
// object itself, or any object nested in it), as the error for it.
Status refuse_repeated_keys(const Value& v);
// The same for the members of this object alone.
Status refuse_repeated_members(const Value& object);

// Walks an object's members, refusing a repeated key, known or not, and a
// repeated key in any object inside a skipped value. `visit` gets each
// known member; unknown keys are skipped. A known member's own value is the
// visitor's to read (a map whose repeated names keep the last value).
template <class Visit>
Status for_each_member(const Value& object, std::string_view expected,
                       std::initializer_list<std::string_view> known, Visit&& visit) {
    if (object.kind != Value::Kind::object) {
        return invalid_type(object, expected);
    }
    if (Status st = refuse_repeated_members(object); !st) {
        return st;
    }
    for (auto m = object.members.begin(); m != object.members.end(); ++m) {
        bool is_known = false;
        for (std::string_view k : known) {
            if (k == m->key) {
                is_known = true;
                break;
            }
        }
        if (!is_known) {
            if (Status st = refuse_repeated_keys(m->value); !st) {
                return st;
            }
            continue;
        }
        if (Status st = visit(*m); !st) {
            return st;
        }
    }
    return {};
}

} // namespace kiv::base::json
