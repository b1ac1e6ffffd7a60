/*
 * Parses a whole JSON text by recursive descent into a tree of values, and offers typed readers
 * that turn a tree node into a plain value or an error. The reader moves one cursor forward
 * through the text and keeps a line and column beside it, which go into the error messages and
 * into the nodes. The typed readers use those stored positions, so a value of the wrong type is
 * still reported by its place after parsing. Parsing keeps repeated object keys; a caller that
 * forbids them runs one of the two refusal functions on the tree.
 */
#include "base/strict_json.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "base/utf8.h"

namespace kiv::base::json {

namespace {

// The root has depth 0, so a value at depth 128 is still read and one at 129 is refused. This
// bounds the recursion of the reader and of later walks over the tree.
constexpr int max_depth = 128;

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    Result<Value> document() {
        // The mark's first byte would fail in value() anyway; testing here gives a message that
        // names the cause.
        if (s_.size() >= 3 && s_.substr(0, 3) == "\xEF\xBB\xBF") {
            return error_here("expected value (a byte-order mark is not allowed)");
        }
        skip_ws();
        if (eof()) {
            return error_here("EOF while parsing a value");
        }
        Value v;
        KIV_TRY(value(v, 0));
        skip_ws();
        // One value must fill the text: "1 2" fails here. Errors about an unwanted character
        // usually step over it first, so the reported column includes it.
        if (!eof()) {
            advance();
            return error_here("trailing characters");
        }
        return v;
    }

private:
    // A view, so the caller's text must outlive the reader. The byte offset `i_` and the column in
    // `pos_` drift apart after a multi-byte character, which counts as one column.
    std::string_view s_;
    std::size_t i_ = 0;
    Pos pos_;

    bool eof() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    // Moves by one byte and needs !eof(), as peek() does. Multi-byte characters don't go through
    // here, since each byte would add a column.
    void advance() {
        if (s_[i_] == '\n') {
            ++pos_.line;
            pos_.column = 0;
        } else {
            ++pos_.column;
        }
        ++i_;
    }
    Error error_here(const std::string& msg) const { return fail(at(msg, pos_)); }
    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            advance();
        }
    }

    // Expects the cursor on the value's first character, with white space already skipped, and on
    // success leaves it just past the last one. `v.pos` is that end position, not the start. After
    // a failure `v` may be half filled, and the error passes up through every level.
    Status value(Value& v, int depth) {
        if (depth > max_depth) {
            return error_here("recursion limit exceeded");
        }
        if (eof()) {
            return error_here("EOF while parsing a value");
        }
        const char c = peek();
        switch (c) {
        case 'n':
            return literal("null", v, Value::Kind::null, false);
        case 't':
            return literal("true", v, Value::Kind::boolean, true);
        case 'f':
            return literal("false", v, Value::Kind::boolean, false);
        case '"':
            v.kind = Value::Kind::string;
            if (Status st = string(v.text); !st) {
                return st;
            }
            v.pos = pos_;
            return {};
        case '[':
            return array(v, depth);
        case '{':
            return object(v, depth);
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                return number(v);
            }
            advance();
            return error_here("expected value");
        }
    }

    // Doesn't look at what follows the word: in "nullx" it accepts "null", and the caller then
    // refuses the "x".
    Status literal(std::string_view word, Value& v, Value::Kind kind, bool b) {
        for (char expected : word) {
            if (eof()) {
                return error_here("EOF while parsing a value");
            }
            if (peek() != expected) {
                return error_here("expected ident");
            }
            advance();
        }
        v.kind = kind;
        v.boolean = b;
        v.pos = pos_;
        return {};
    }

    // Checks the JSON grammar by hand and converts afterwards, because strtod alone would also
    // take forms such as "inf" or hexadecimal. The exact spelling stays in `v.text` for messages.
    Status number(Value& v) {
        const std::size_t start = i_;
        bool integral = true;
        if (peek() == '-') {
            advance();
        }
        if (eof()) {
            return error_here("EOF while parsing a value");
        }
        // A leading zero must stand alone in the integer part: "0" and "0.5" pass, "01" doesn't.
        if (peek() == '0') {
            advance();
            if (!eof() && peek() >= '0' && peek() <= '9') {
                advance();
                return error_here("invalid number");
            }
        } else if (peek() >= '1' && peek() <= '9') {
            while (!eof() && peek() >= '0' && peek() <= '9') {
                advance();
            }
        } else {
            advance();
            return error_here("invalid number");
        }
        if (!eof() && peek() == '.') {
            integral = false;
            advance();
            if (eof() || !(peek() >= '0' && peek() <= '9')) {
                if (!eof()) {
                    advance();
                }
                return error_here("invalid number");
            }
            while (!eof() && peek() >= '0' && peek() <= '9') {
                advance();
            }
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            advance();
            if (!eof() && (peek() == '+' || peek() == '-')) {
                advance();
            }
            if (eof() || !(peek() >= '0' && peek() <= '9')) {
                if (!eof()) {
                    advance();
                }
                return error_here("invalid number");
            }
            while (!eof() && peek() >= '0' && peek() <= '9') {
                advance();
            }
        }
        v.kind = Value::Kind::number;
        v.text = std::string(s_.substr(start, i_ - start));
        // Decided by spelling, not by value: "1.0" and "1e2" are not integral, so as_unsigned()
        // refuses them.
        v.integral = integral;
        v.negative = v.text[0] == '-';
        v.pos = pos_;
        const char* b = v.text.data();
        const char* e = b + v.text.size();
        if (integral) {
            // A non-negative integer is tried as unsigned first and gets the signed form too when
            // it fits: 9223372036854775808 is one too large for that and sets only the unsigned
            // one. When from_chars overflows, the flag is false and the integer field must not be
            // used.
            if (!v.negative) {
                auto r = std::from_chars(b, e, v.u64);
                v.fits_u64 = r.ec == std::errc() && r.ptr == e;
                if (v.fits_u64 && v.u64 <= static_cast<std::uint64_t>(INT64_MAX)) {
                    v.fits_i64 = true;
                    v.i64 = static_cast<std::int64_t>(v.u64);
                }
            } else {
                auto r = std::from_chars(b, e, v.i64);
                v.fits_i64 = r.ec == std::errc() && r.ptr == e;
            }
        }
        // strtod sets errno on a range error but doesn't clear it on success, so an old ERANGE
        // would be taken for this number's.
        errno = 0;
        v.number = std::strtod(v.text.c_str(), nullptr);
        // ERANGE also reports underflow. The size test separates the two: "1e400" is refused,
        // while "1e-400" passes with a value at or near zero.
        if (errno == ERANGE && !integral && (v.number > 1.0 || v.number < -1.0)) {
            return error_here("number out of range");
        }
        return {};
    }

    // Reads exactly four hex digits, each shifting the earlier ones up by four bits: "00e9" gives
    // 0xE9. The result is at most 0xFFFF, so larger code points need two escapes.
    Status hex4(char32_t& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) {
                return error_here("EOF while parsing a string");
            }
            const char c = peek();
            advance();
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= static_cast<char32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<char32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<char32_t>(c - 'A' + 10);
            } else {
                return error_here("invalid escape");
            }
        }
        return {};
    }

    // Reads object keys as well as string values, and expects the cursor on the opening quote.
    // `out` receives the decoded text, so later comparisons don't see how a character was escaped.
    Status string(std::string& out) {
        advance(); // opening quote
        out.clear();
        while (true) {
            if (eof()) {
                return error_here("EOF while parsing a string");
            }
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return {};
            }
            if (c < 0x20) {
                advance();
                return error_here(
                    "control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c == '\\') {
                advance();
                if (eof()) {
                    return error_here("EOF while parsing a string");
                }
                const char e = peek();
                advance();
                switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    char32_t cp = 0;
                    if (Status st = hex4(cp); !st) {
                        return st;
                    }
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return error_here("lone leading surrogate in hex escape");
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                            return error_here("unexpected end of hex escape");
                        }
                        advance();
                        advance();
                        char32_t low = 0;
                        if (Status st = hex4(low); !st) {
                            return st;
                        }
                        if (low < 0xDC00 || low > 0xDFFF) {
                            return error_here("lone leading surrogate in hex escape");
                        }
                        // Each half carries ten bits, counted from 0x10000: D83D and DE00 give
                        // 0x10000 + 0xF400 + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return error_here("invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                advance();
                continue;
            }
            // Raw non-ASCII text is checked one whole sequence at a time and copied unchanged; a
            // length of 0 is treated as invalid.
            const std::size_t n = utf8_sequence_length(s_.substr(i_));
            if (n == 0) {
                advance();
                return error_here("invalid unicode code point");
            }
            out.append(s_.substr(i_, n));
            for (std::size_t k = 0; k < n; ++k) {
                ++i_;
            }
            ++pos_.column;
        }
    }

    Status array(Value& v, int depth) {
        advance();
        v.kind = Value::Kind::array;
        skip_ws();
        // The only place where ']' may come without an item before it; inside the loop a value
        // must come first.
        if (!eof() && peek() == ']') {
            advance();
            v.pos = pos_;
            return {};
        }
        while (true) {
            skip_ws();
            Value item;
            if (Status st = value(item, depth + 1); !st) {
                return st;
            }
            v.items.push_back(std::move(item));
            skip_ws();
            if (eof()) {
                return error_here("EOF while parsing a list");
            }
            if (peek() == ',') {
                advance();
                skip_ws();
                // Without this test "[1,]" would still fail, but in value() with the vaguer
                // "expected value".
                if (!eof() && peek() == ']') {
                    advance();
                    return error_here("trailing comma");
                }
                continue;
            }
            if (peek() == ']') {
                advance();
                v.pos = pos_;
                return {};
            }
            advance();
            return error_here("expected `,` or `]`");
        }
    }

    // Members are stored in text order, and a repeated key is stored again instead of replacing
    // the first.
    Status object(Value& v, int depth) {
        advance();
        v.kind = Value::Kind::object;
        skip_ws();
        if (!eof() && peek() == '}') {
            advance();
            v.pos = pos_;
            return {};
        }
        while (true) {
            skip_ws();
            if (eof()) {
                return error_here("EOF while parsing an object");
            }
            if (peek() != '"') {
                advance();
                return error_here("key must be a string");
            }
            Member m;
            if (Status st = string(m.key); !st) {
                return st;
            }
            // Taken just past the key's closing quote, so a duplicate is reported at the key and
            // not at its value.
            m.key_pos = pos_;
            skip_ws();
            if (eof()) {
                return error_here("EOF while parsing an object");
            }
            if (peek() != ':') {
                advance();
                return error_here("expected `:`");
            }
            advance();
            skip_ws();
            if (Status st = value(m.value, depth + 1); !st) {
                return st;
            }
            v.members.push_back(std::move(m));
            skip_ws();
            if (eof()) {
                return error_here("EOF while parsing an object");
            }
            if (peek() == ',') {
                advance();
                skip_ws();
                if (!eof() && peek() == '}') {
                    advance();
                    return error_here("trailing comma");
                }
                continue;
            }
            if (peek() == '}') {
                advance();
                v.pos = pos_;
                return {};
            }
            advance();
            return error_here("expected `,` or `}`");
        }
    }
};

} // namespace

// The tree holds its own copies of strings, keys and number spellings, so `text` may go away after
// the call.
Result<Value> parse(std::string_view text) {
    return Reader(text).document();
}

std::string at(const std::string& message, Pos pos) {
    return message + " at line " + std::to_string(pos.line) + " column " +
           std::to_string(pos.column);
}

std::string describe(const Value& v) {
    switch (v.kind) {
    case Value::Kind::null:
        return "null";
    case Value::Kind::boolean:
        return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Kind::number:
        // An integer too large for both 64-bit forms, such as 18446744073709551616, is described
        // as floating point.
        if (v.integral && (v.fits_i64 || v.fits_u64)) {
            return "integer `" + v.text + "`";
        }
        return "floating point `" + v.text + "`";
    case Value::Kind::string:
        return "string \"" + v.text + "\"";
    case Value::Kind::array:
        return "sequence";
    case Value::Kind::object:
        return "map";
    }
    return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
    return fail(at("invalid type: " + describe(v) + ", expected " + std::string(expected), v.pos));
}

Result<bool> as_bool(const Value& v) {
    if (v.kind != Value::Kind::boolean) {
        return invalid_type(v, "a boolean");
    }
    return v.boolean;
}

Result<std::string> as_string(const Value& v) {
    if (v.kind != Value::Kind::string) {
        return invalid_type(v, "a string");
    }
    return v.text;
}

// Fails in two ways: a wrong kind or spelling is an invalid type, an integer outside 0 to `max` an
// invalid value. With `max` 255, "1.0" gives the first and "256" the second. `name` completes
// "expected ..." in both.
Result<std::uint64_t> as_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
    if (v.kind != Value::Kind::number || !v.integral) {
        return invalid_type(v, name);
    }
    if (v.negative || !v.fits_u64 || v.u64 > max) {
        return fail(
            at("invalid value: integer `" + v.text + "`, expected " + std::string(name), v.pos));
    }
    return v.u64;
}

// Returns the position of the match in `words`, so reordering the list changes what callers get.
// The comparison is exact, including case. The list of choices for the error grows during the
// search.
Result<std::size_t> as_enum(const Value& v, std::initializer_list<std::string_view> words) {
    if (v.kind != Value::Kind::string) {
        return invalid_type(v, "a string");
    }
    std::size_t index = 0;
    std::string list;
    for (std::string_view w : words) {
        if (w == v.text) {
            return index;
        }
        list += (index == 0 ? "`" : ", `") + std::string(w) + "`";
        ++index;
    }
    return fail(at("unknown variant `" + v.text + "`, expected one of " + list, v.pos));
}

Status refuse_repeated_members(const Value& object) {
    std::unordered_set<std::string_view> seen;
    for (const Member& m : object.members) {
        if (!seen.insert(m.key).second) {
            return fail(at("duplicate field `" + m.key + "`", m.key_pos));
        }
    }
    return {};
}

// Checks an object's own keys before going into its values, so a repeat in the outer object is
// reported ahead of one nested inside it, even if the nested one comes earlier in the text.
Status refuse_repeated_keys(const Value& v) {
    // The reader bounds the nesting, so this recursion is bounded too.
    if (v.kind == Value::Kind::object) {
        if (Status st = refuse_repeated_members(v); !st) {
            return st;
        }
        for (const Member& m : v.members) {
            if (Status st = refuse_repeated_keys(m.value); !st) {
                return st;
            }
        }
    } else if (v.kind == Value::Kind::array) {
        for (const Value& item : v.items) {
            if (Status st = refuse_repeated_keys(item); !st) {
                return st;
            }
        }
    }
    return {};
}

} // namespace kiv::base::json
