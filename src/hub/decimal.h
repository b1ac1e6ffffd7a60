#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::hub {

// An unsigned decimal number no greater than `max`: digits only, one
// leading "+" allowed, nothing else (no blanks, no sign alone).
inline std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace kiv::hub
