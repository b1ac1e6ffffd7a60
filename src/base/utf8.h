#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::base {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0
// when the bytes there do not begin one. Overlong forms, surrogates and
// values past U+10FFFF are ill-formed.
std::size_t utf8_sequence_length(std::string_view s);

// The scalar value of the well-formed sequence of `length` bytes at the
// start of `s`, where `length` is what utf8_sequence_length gave.
char32_t utf8_decode(std::string_view s, std::size_t length);

bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal ill-formed
// subpart, so the result is always valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_scalar_count(std::string_view text);

// The first `n` scalar values of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t code_point);

} // namespace kiv::base
