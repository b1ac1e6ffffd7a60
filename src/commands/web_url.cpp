/*
 * Parses text into the parts of an absolute http or https address and builds a normalised href
 * from them. parse_web_url cleans the input, then reads scheme, user info, host, port, path, query
 * and fragment from left to right; a failure on the way gives one and the same refusal text.
 * parse_host sends a bracketed host to the IPv6 parser and others through percent-decoding and
 * domain to ASCII, then to the IPv4 parser if the name ends in a number. The helpers work on bytes
 * and share no state but the ICU handle, which is opened on first use.
 */
#include "commands/web_url.h"

#include <array>
#include <cstdint>
#include <unicode/uidna.h>
#include <vector>

#include "base/utf8.h"

namespace kiv::commands {

namespace {

constexpr std::uint64_t number_cap = std::uint64_t{1} << 40; // past every valid value

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Needs a character that passed is_hex. Setting bit 0x20 folds capitals: 'F' (0x46) becomes 'f'
// (0x66), and 0x66 - 0x61 + 10 gives 15.
int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}
// Folds ASCII letters whatever the locale; the bytes of a multi-byte UTF-8 character come back
// unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = lower(c);
    }
    return out;
}

// The percent-encode sets. Input is valid UTF-8, so encoding every byte of
// a code point past U+007E byte by byte gives that code point's UTF-8 form.
enum class EncodeSet { fragment, special_query, path, userinfo };

// '%' is in none of the sets, so an escape already in the input, such as %20, passes through and
// is not encoded twice.
bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) {
        return true; // the C0 control set
    }
    switch (set) {
    case EncodeSet::fragment:
        return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::special_query:
        return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    case EncodeSet::path:
        return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' ||
               b == '{' || b == '}';
    case EncodeSet::userinfo:
        return in_set(b, EncodeSet::path) || b == '/' || b == ':' || b == ';' || b == '=' ||
               b == '@' || (b >= '[' && b <= '^') || b == '|';
    }
    return false;
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (char c : in) {
        // Where char is signed, a byte past 0x7F would be negative without this cast, and the
        // shift below would index outside digits.
        const auto b = static_cast<unsigned char>(c);
        if (in_set(b, set)) {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        } else {
            out += c;
        }
    }
}

// A '%' without two hex digits after it stays as text. Decoding is a single pass: "%2541" gives
// "%41", not "A". The result may be invalid UTF-8, which the caller has to handle.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Gives one part more than there are separators, so the result is never empty and callers may use
// back() at once. "a..b" gives "a", "" and "b". The parts are views into s and must not outlive
// it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// ---- IPv4 ----

// A part of an IPv4 address: decimal, octal with a leading 0, hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // An empty part is no number, so "1..2" is refused as an address rather than read with a zero
    // in the middle.
    if (s.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    // A lone "0" stays decimal. "0x" with nothing after it loses its prefix, skips the digit loop
    // and gives 0.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int digit = -1;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        }
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Clamped after each digit: the value is at most 2^40 before the next multiplication, so
        // even times 16 it fits in 64 bits, and a long run of digits cannot wrap round to a small,
        // valid number.
        if (value > number_cap) {
            value = number_cap;
        }
    }
    return value;
}

// Decides whether the host has to be an IPv4 address. When this is true and parse_ipv4 fails, the
// host is refused, not kept as a domain. One trailing dot is ignored, as in parse_ipv4.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) {
            digits = digits && is_digit(c);
        }
        // Digits alone are enough, even when they make no valid number: "a.09" ends here, though 9
        // is no octal digit, and parse_ipv4 then refuses it.
        if (digits) {
            return true;
        }
    }
    return ipv4_number(last).has_value();
}

// Takes one to four parts, the last of which fills the bytes the others leave. For "127.1" the
// last part may go up to 2^24 - 1, and 1 + (127 << 24) is written as 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_number(part);
        if (!n) {
            return std::nullopt;
        }
        numbers.push_back(*n);
    }
    // Each part but the last stands for a single byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // There is at least one part and at most four, so the shift runs from 32 bits (one part) down
    // to 8 (four parts).
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) {
            out += '.';
        }
    }
    return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    // Starts as all zeros, which the pieces skipped by "::" rely on. piece is the next slot to
    // fill; compress, once set, is the slot of the first piece after "::".
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char {
        return i < in.size() ? in[i] : '\0';
    };
    const auto end = in.size();

    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return std::nullopt;
        }
        // A leading "::" uses up slot 0 as one zero piece, so the pieces after it start at slot 1.
        p += 2;
        ++piece;
        compress = piece;
    }
    while (p < end) {
        if (piece == 8) {
            return std::nullopt;
        }
        // The colon after a piece is consumed along with that piece, so a colon here is the second
        // of a "::". Two of them would leave the length of each gap open, so another is refused.
        if (in[p] == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits; a fifth is left in place and refused below, as it is neither a
        // colon nor a dot.
        while (length < 4 && p < end && is_hex(in[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (p < end && in[p] == '.') {
            if (length == 0) {
                return std::nullopt;
            }
            // The digits just read as hex were the first decimal number of an IPv4 tail, so go
            // back and read them again as decimal.
            p -= length;
            // The tail fills two pieces, so slot 6 is the last it can start at.
            if (piece > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (p < end) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (p >= end || !is_digit(in[p])) {
                    return std::nullopt;
                }
                while (p < end && is_digit(in[p])) {
                    const unsigned number = static_cast<unsigned>(in[p] - '0');
                    if (!v4) {
                        v4 = number;
                    } else if (*v4 == 0) {
                        // A digit after a zero means a leading zero. "01" is refused here, while
                        // ipv4_number would read it as octal.
                        return std::nullopt;
                    } else {
                        v4 = *v4 * 10 + number;
                    }
                    if (*v4 > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (p < end && in[p] == ':') {
            ++p;
            // A single colon at the end has no piece after it; "1::" does not stop here, because
            // its second colon is still to be read.
            if (p >= end) {
                return std::nullopt;
            }
        } else if (p < end) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first, which leaves zeros in the gap.
        // "::1" has its 1 in slot 1 with compress 1 and piece 2: one swap puts it in slot 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces must be written out.
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written "::".
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps
    // the first of two equal runs. 1:0:0:2:0:0:0:3 has runs of two and three, so it becomes
    // 1:0:0:2::3.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) {
            continue;
        }
        ignore_zero = false;
        if (compress && *compress == i) {
            // The piece before the run has already written its colon, so one more completes "::";
            // at the very start both are needed.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        std::uint16_t v = address[i];
        // The body runs at least once, so a zero piece outside the run is written as "0"; leading
        // zeros are not written.
        do {
            hex.insert(hex.begin(), digits[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += hex;
        if (i != 7) {
            out += ':';
        }
    }
    return out;
}

// ---- domains ----

const UIDNA* uts46() {
    // Opened by the first call, and C++ makes that initialization thread-safe. A failure is
    // remembered as null, so later calls get null too.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return idna;
}

// Domain to ASCII with the standard's settings: non-transitional, bidi and
// joiner checks on, no hyphen or DNS length checks, no STD3 rules.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (char c : domain) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    // An ASCII name without an "xn--" label needs nothing but lowercasing, so it works even when
    // ICU could not be opened. A punycode label has to go through ICU to be validated.
    if (ascii) {
        bool punycode = false;
        for (std::string_view label : split(domain, '.')) {
            punycode = punycode || (label.size() >= 4 && lowered(label.substr(0, 4)) == "xn--");
        }
        if (!punycode) {
            return lowered(domain);
        }
    }
    const UIDNA* idna = uts46();
    // ICU takes lengths as int32_t. This cap keeps both the name's length and the buffer of four
    // times that plus 64 below 2^31.
    if (idna == nullptr || domain.size() > 0x7FFFFFF) {
        return std::nullopt;
    }
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU returns the length it needs, so one retry with that size is enough; a
        // second overflow counts as a failure.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) {
            return std::nullopt;
        }
        // ICU reports length, hyphen and empty-label findings whatever options it was opened with,
        // so they are masked out here; other errors refuse the name.
        constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                          UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                          UIDNA_ERROR_HYPHEN_3_4;
        if ((info.errors & ~ignored) != 0 || length == 0) {
            return std::nullopt;
        }
        // The buffer is larger than the name, so cut it to what was written.
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

// Tested on the decoded name, since an escape can bring in a delimiter: "a%2Fb" becomes "a/b", and
// its slash would end the host early if the href were parsed again.
bool is_forbidden_domain_byte(unsigned char b) {
    switch (b) {
    case ' ':
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
    case 0x7F:
        return true;
    default:
        return b < 0x20;
    }
}

std::optional<std::string> parse_host(std::string_view in) {
    // A bracketed host is not percent-decoded, and it comes back in brackets, so its colons cannot
    // be taken for the start of a port in the href.
    if (!in.empty() && in.front() == '[') {
        if (in.size() < 2 || in.back() != ']') {
            return std::nullopt;
        }
        auto address = parse_ipv6(in.substr(1, in.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        std::string bracketed = "[";
        bracketed += serialize_ipv6(*address);
        bracketed += ']';
        return bracketed;
    }
    // Percent-decoded, then read as UTF-8 with U+FFFD for what is not, which
    // domain to ASCII then refuses.
    const std::string domain = base::utf8_lossy(percent_decode(in));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) {
        return std::nullopt;
    }
    for (char c : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    // Done after decoding and mapping, so digits written as "%31" or in full-width form count as
    // well. The address then replaces the name: "0x7f.1" gives 127.0.0.1.
    if (ends_in_number(*ascii)) {
        return parse_ipv4(*ascii);
    }
    return ascii;
}

// ---- path ----

bool is_single_dot(std::string_view s) {
    // Path escapes are never decoded, so a dot written as %2e or %2E has to be matched in that
    // form.
    return s == "." || lowered(s) == "%2e";
}

bool is_double_dot(std::string_view s) {
    const std::string l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

} // namespace

base::Result<WebUrl> parse_web_url(std::string_view raw) {
    const base::Error refused = base::fail("not an http or https address");
    if (!base::is_valid_utf8(raw)) {
        return refused;
    }
    // Leading and trailing C0 controls and spaces go; tabs and line breaks
    // go wherever they are.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) {
        raw.remove_prefix(1);
    }
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) {
        raw.remove_suffix(1);
    }
    // Cleaned before the scheme is read, so a line break inside "http" does not stop it from being
    // recognised.
    std::string input;
    input.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') {
            input += c;
        }
    }

    // The scheme. Without one there is nothing to resolve against.
    if (input.empty() || !is_alpha(input[0])) {
        return refused;
    }
    std::size_t p = 1;
    while (p < input.size() && (is_alpha(input[p]) || is_digit(input[p]) || input[p] == '+' ||
                                input[p] == '-' || input[p] == '.')) {
        ++p;
    }
    // Text without a scheme, such as "example.com/x", stops at the slash and is refused here.
    // "localhost:80" gets past, with "localhost" as its scheme, and is refused by the next check.
    if (p == input.size() || input[p] != ':') {
        return refused;
    }
    WebUrl url;
    url.scheme = lowered(std::string_view(input).substr(0, p));
    if (url.scheme != "http" && url.scheme != "https") {
        return refused;
    }
    const std::string_view rest = std::string_view(input).substr(p + 1);

    // Any run of slashes and backslashes, then the authority up to the
    // first of / \ ? #.
    std::size_t q = 0;
    while (q < rest.size() && (rest[q] == '/' || rest[q] == '\\')) {
        ++q;
    }
    std::size_t authority_end = rest.find_first_of("/\\?#", q);
    if (authority_end == std::string_view::npos) {
        authority_end = rest.size();
    }
    std::string_view authority = rest.substr(q, authority_end - q);
    std::string_view host_port = authority;
    // The last '@' ends the user info, and earlier ones are encoded: "a@b@h" gives the username
    // "a%40b" and the host "h".
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        if (host_port.empty()) {
            return refused;
        }
        // The first colon splits name from password; later ones belong to the password and become
        // %3A. Without a colon, substr takes the whole text as the name.
        std::size_t colon = userinfo.find(':');
        append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string_view::npos) {
            append_encoded(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
        }
    }

    // Host and port: the first colon outside brackets starts the port.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        if (host_port[i] == '[') {
            in_brackets = true;
        } else if (host_port[i] == ']') {
            in_brackets = false;
        } else if (host_port[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    std::string_view host_text = host_port.substr(0, colon);
    if (host_text.empty()) {
        return refused;
    }
    auto host = parse_host(host_text);
    if (!host || host->empty()) {
        return refused;
    }
    url.host = std::move(*host);
    if (colon != std::string_view::npos) {
        std::string_view port_text = host_port.substr(colon + 1);
        std::uint64_t port = 0;
        for (char c : port_text) {
            if (!is_digit(c)) {
                return refused;
            }
            // Held at 70000, which stays above the limit tested below, so a long port cannot
            // overflow into a valid one. The loop still goes on to check that the remaining
            // characters are digits.
            port = std::min<std::uint64_t>(port * 10 + static_cast<std::uint64_t>(c - '0'), 70000);
        }
        if (port > 65535) {
            return refused;
        }
        const std::uint64_t default_port = url.scheme == "http" ? 80 : 443;
        if (!port_text.empty() && port != default_port) {
            url.port = static_cast<std::uint16_t>(port);
        }
    }

    // The path: segments split at / and \, with "." and ".." resolved.
    std::string_view tail = rest.substr(authority_end);
    // The first slash is skipped because each segment is written with its own slash in front.
    std::size_t t = 0;
    if (t < tail.size() && (tail[t] == '/' || tail[t] == '\\')) {
        ++t;
    }
    std::vector<std::string> segments;
    std::string buffer;
    // The end of the text closes a segment just as a separator does. For "/a/b/../c" the list goes
    // a; a, b; a; a, c, and the path is "/a/c".
    while (true) {
        const bool at_end = t >= tail.size();
        const char c = at_end ? '\0' : tail[t];
        if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
            const bool slash = !at_end && (c == '/' || c == '\\');
            if (is_double_dot(buffer)) {
                // At the root there is nothing to go up from, so "/../a" gives "/a".
                if (!segments.empty()) {
                    segments.pop_back();
                }
                if (!slash) {
                    // A dot segment at the end leaves an empty segment, which keeps the trailing
                    // slash: "/a/b/.." gives "/a/".
                    segments.emplace_back();
                }
            } else if (is_single_dot(buffer)) {
                if (!slash) {
                    segments.emplace_back();
                }
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
            if (!slash) {
                // Leaves t on the '?' or '#', or at the end of the text, where the steps below
                // take over.
                break;
            }
        } else {
            append_encoded(buffer, std::string_view(&tail[t], 1), EncodeSet::path);
        }
        ++t;
    }
    for (const std::string& segment : segments) {
        url.path += '/';
        url.path += segment;
    }

    // The query up to "#", then the fragment.
    if (t < tail.size() && tail[t] == '?') {
        std::size_t hash = tail.find('#', t + 1);
        std::string_view query = tail.substr(
            t + 1, hash == std::string_view::npos ? std::string_view::npos : hash - t - 1);
        // Set even when nothing follows the '?', so an empty query keeps its mark in the href,
        // unlike an address without one. The fragment works the same way.
        url.query.emplace();
        append_encoded(*url.query, query, EncodeSet::special_query);
        // Moves on to the '#', if there is one; a '?' after it belongs to the fragment.
        t = hash == std::string_view::npos ? tail.size() : hash;
    }
    if (t < tail.size() && tail[t] == '#') {
        url.fragment.emplace();
        append_encoded(*url.fragment, tail.substr(t + 1), EncodeSet::fragment);
    }

    // Joined from the normalised parts, not from the input, so dropped ports and resolved dots do
    // not come back. Empty user info loses its '@', while a password without a name is written as
    // ":password@".
    url.href = url.scheme + "://";
    if (!url.username.empty() || !url.password.empty()) {
        url.href += url.username;
        if (!url.password.empty()) {
            url.href += ':';
            url.href += url.password;
        }
        url.href += '@';
    }
    url.href += url.host;
    if (url.port) {
        url.href += ':';
        url.href += std::to_string(*url.port);
    }
    url.href += url.path;
    if (url.query) {
        url.href += '?';
        url.href += *url.query;
    }
    if (url.fragment) {
        url.href += '#';
        url.href += *url.fragment;
    }
    return url;
}

} // namespace kiv::commands
