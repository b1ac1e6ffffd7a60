#pragma once

// Standard base64 (RFC 4648, padded, no line breaks): the bytes of the web
// views' wire messages and the updater's keys and signatures.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: the length is a multiple of 4 and padding stands only at the end.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace kiv::base
