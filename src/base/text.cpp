/*
 * Trims text and cuts it into lines and words, mostly as views into the caller's buffer, so that
 * buffer must outlive the results; last_nonblank_line alone hands back a copy. Two ideas of white
 * space live here: trim and is_blank test single bytes against six ASCII blanks, while the other
 * trimming and word functions decode UTF-8 sequences and ask is_unicode_space. Line splitting
 * looks only at '\n' and a '\r' right before it.
 */
#include "base/text.h"

#include <utility>

#include "base/utf8.h"

namespace kiv::base {

namespace {
// Compares with fixed characters, so the C locale has no influence, and bytes from 0x80 up,
// negative where char is signed, match nothing.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// The scalar value at the start of `s` and its length in bytes; an
// ill-formed byte counts as one byte that is not white space.
std::pair<char32_t, std::size_t> first_scalar(std::string_view s) {
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) {
        // U+FFFD is not white space, so a bad byte becomes part of a word, and the length of 1
        // keeps the scanning loops moving. Callers pass a non-empty view.
        return {0xFFFD, 1};
    }
    return {utf8_decode(s, n), n};
}

// The length of the white space run at the start of `s`.
std::size_t leading_space(std::string_view s) {
    std::size_t at = 0;
    while (at < s.size()) {
        const auto [c, n] = first_scalar(s.substr(at));
        if (!is_unicode_space(c)) {
            break;
        }
        at += n;
    }
    return at;
}

} // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    // From the front, one sequence at a time.
    while (!text.empty()) {
        const std::size_t n = utf8_sequence_length(text);
        // The zero test must come before the decoding: utf8_decode takes any length other than 1
        // to 3 as four bytes and would read past a short view.
        if (n == 0 || !is_unicode_space(utf8_decode(text, n))) {
            break;
        }
        text.remove_prefix(n);
    }
    return trim_unicode_end(text);
}

std::string_view trim_unicode_end(std::string_view text) {
    // Find where the last sequence starts.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over continuation bytes, to at most four bytes in all. For "a" followed by E3
        // 80 80 (U+3000), start goes 3, 2, 1 and stops at E3; the three bytes decode to white
        // space and "a" remains.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::string_view last = text.substr(start);
        const std::size_t n = utf8_sequence_length(last);
        // A tail that is not exactly one well-formed sequence ends the trimming: "a" plus a stray
        // 80 gives a two-byte view but n = 1, so both bytes stay.
        if (n != last.size() || !is_unicode_space(utf8_decode(last, n))) {
            break;
        }
        text.remove_suffix(n);
    }
    return text;
}

// Works on bytes without splitting a UTF-8 character, since ASCII values do not occur inside
// multi-byte sequences. Other Unicode spaces, such as U+00A0, stay.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool is_blank(std::string_view s) {
    return trim(s).empty();
}

// Empty lines are kept, but a final '\n' adds no empty line after it, and empty text gives no
// lines: "a\r\n\nb\n" yields "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            // The last piece has no '\n' behind it, so a '\r' at its end is kept.
            lines.push_back(s.substr(start));
            break;
        }
        std::string_view line = s.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string_view> unicode_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = leading_space(text);
    // On each turn `at` stands on a character that is not white space, because the run before it
    // was skipped, so no empty word is pushed.
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size()) {
            const auto [c, n] = first_scalar(text.substr(end));
            if (is_unicode_space(c)) {
                break;
            }
            end += n;
        }
        words.push_back(text.substr(at, end - at));
        at = end + leading_space(text.substr(end));
    }
    return words;
}

std::optional<std::string> last_nonblank_line(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string_view line = trim_unicode(*it);
        if (!line.empty()) {
            return std::string(line);
        }
    }
    return std::nullopt;
}

} // namespace kiv::base
