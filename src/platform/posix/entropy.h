#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

namespace kiv::platform::posix {

// `n` bytes of the system's entropy source as 2n lower-case hex digits, or
// nothing when the source fails.
std::optional<std::string> random_hex(std::size_t n);

// The same, with the error "no randomness for a nonce: <system error>"
// when the source fails.
base::Result<std::string> random_hex_checked(std::size_t n);

} // namespace kiv::platform::posix
