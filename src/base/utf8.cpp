#include "base/utf8.h"

namespace kiv::base {

namespace {

// What a lead byte asks of its sequence: the length and the range of the
// second byte. A length of 0 when the byte begins none.
struct Lead {
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
};

Lead lead_of(unsigned char c) {
    if (c < 0x80) {
        return {1};
    }
    if (c >= 0xC2 && c <= 0xDF) {
        return {2};
    }
    if (c >= 0xE0 && c <= 0xEF) {
        return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
    }
    if (c >= 0xF0 && c <= 0xF4) {
        return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
    }
    return {};
}

// How many bytes at the start of `s` (whose first byte leads a sequence of
// two or more) belong to that sequence: the lead, then a second byte in its
// range, then continuation bytes, up to the sequence's length.
std::size_t matching_prefix(std::string_view s, const Lead& lead) {
    auto b = [&](std::size_t i) {
        return static_cast<unsigned char>(s[i]);
    };
    std::size_t i = 1;
    if (i < s.size() && b(i) >= lead.lo && b(i) <= lead.hi) {
        ++i;
        while (i < lead.length && i < s.size() && b(i) >= 0x80 && b(i) <= 0xBF) {
            ++i;
        }
    }
    return i;
}

} // namespace

std::size_t utf8_sequence_length(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    const Lead lead = lead_of(static_cast<unsigned char>(s[0]));
    if (lead.length <= 1) {
        return lead.length;
    }
    return matching_prefix(s, lead) == lead.length ? lead.length : 0;
}

char32_t utf8_decode(std::string_view s, std::size_t length) {
    const auto b = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
    };
    switch (length) {
    case 1:
        return b(0);
    case 2:
        return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
        return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
        return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain ASCII runs are the common case.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(s.substr(i));
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

namespace {

// How many bytes of an ill-formed sequence at the start of `s` form one
// maximal subpart (always at least one).
std::size_t maximal_subpart(std::string_view s) {
    const Lead lead = lead_of(static_cast<unsigned char>(s[0]));
    return lead.length <= 1 ? 1 : matching_prefix(s, lead);
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::string_view rest = bytes.substr(i);
        const std::size_t n = utf8_sequence_length(rest);
        if (n > 0) {
            out.append(rest.substr(0, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += maximal_subpart(rest);
        }
    }
    return out;
}

std::size_t utf8_scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (const char ch : text) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) {
                return text.substr(0, i);
            }
            ++seen;
        }
    }
    return text;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace kiv::base
