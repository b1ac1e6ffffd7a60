#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::base {

std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
std::vector<std::string_view> split_lines(std::string_view s);

// Valid UTF-8 text without the Unicode white space (the White_Space
// property: ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at either end.
std::string_view trim_unicode(std::string_view text);
// The same, at the end only.
std::string_view trim_unicode_end(std::string_view text);
// Whether a scalar value is such white space.
bool is_unicode_space(char32_t c);
// The last line of valid UTF-8 text that is not only such white space,
// trimmed of it; none when every line is blank.
std::optional<std::string> last_nonblank_line(std::string_view text);
// The words of valid UTF-8 text between runs of that white space.
std::vector<std::string_view> unicode_words(std::string_view text);

} // namespace kiv::base
