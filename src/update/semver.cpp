/*
 * Parses semantic versions and puts them in order. Parsing cuts the text from its end, build
 * metadata first and then the pre-release, until three plain numbers remain, and refuses the whole
 * text at the first bad part. The comparison relies on what parsing has ensured, above all that
 * numeric identifiers have no leading zeros, so it should be given parsed versions.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>

namespace kiv::update::updater {

namespace {

// Empty text does not count as digits, so the missing number in "1..2" is refused.
bool is_digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A numeric part: digits without a leading zero, within 64 bits.
bool read_number(std::string_view s, std::uint64_t& out) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) {
        return false;
    }
    // A value above 18446744073709551615 is reported as out of range and so refused, never wrapped
    // round to a small number.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Empty pieces are kept, so "1." gives "1" and "", and the checks on each piece catch stray dots.
// The views point into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Comparing digits by length and then as text puts no limit on their size: "9" comes before "10"
// as 1 digit against 2. Only the sign of the result has a meaning.
int compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_num = is_digits(a);
    const bool b_num = is_digits(b);
    if (a_num && b_num) {
        // Numeric identifiers have no leading zeros: the longer is larger.
        if (a.size() != b.size()) {
            return a.size() < b.size() ? -1 : 1;
        }
        return a.compare(b);
    }
    // An identifier of digits alone comes before one with letters or hyphens, so "1.0.0-9" is
    // older than "1.0.0-rc".
    if (a_num != b_num) {
        return a_num ? -1 : 1;
    }
    return a.compare(b);
}

} // namespace

base::Result<Version> parse_version(std::string_view text) {
    // Copied before anything is cut off, so that the error shows the text as it was given.
    const std::string shown(text);
    auto bad = [&] {
        return base::fail("\"" + shown + "\" is not a semantic version");
    };
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) {
        text.remove_prefix(1);
    }
    Version v;
    // The build part must go first because it may contain hyphens: in "1.0.0+a-b" the hyphen
    // starts no pre-release. A "+" with nothing after it is refused.
    if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        for (std::string_view part : split_dots(build)) {
            if (!is_identifier(part)) {
                return bad();
            }
        }
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (std::string_view part : split_dots(text.substr(dash + 1))) {
            // Leading zeros are refused in numeric identifiers only: "rc.01" fails, while "rc.0a"
            // passes.
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) {
                return bad();
            }
            v.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    std::vector<std::string_view> core = split_dots(text);
    if (core.size() != 3 || !read_number(core[0], v.major) || !read_number(core[1], v.minor) ||
        !read_number(core[2], v.patch)) {
        return bad();
    }
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    if (a.major != b.major) {
        return a.major < b.major ? -1 : 1;
    }
    if (a.minor != b.minor) {
        return a.minor < b.minor ? -1 : 1;
    }
    if (a.patch != b.patch) {
        return a.patch < b.patch ? -1 : 1;
    }
    // A pre-release comes before the release of the same numbers.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty()) {
            return 0;
        }
        return a.pre_release.empty() ? 1 : -1;
    }
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    // All shared identifiers are equal, so the longer list is the later one: "1.0.0-rc" comes
    // before "1.0.0-rc.1".
    if (a.pre_release.size() == b.pre_release.size()) {
        return 0;
    }
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

} // namespace kiv::update::updater
