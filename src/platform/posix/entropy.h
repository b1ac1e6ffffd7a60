#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace kiv::platform::posix {

// `n` bytes of the system's entropy source as 2n lower-case hex digits, or
// nothing when the source fails.
std::optional<std::string> random_hex(std::size_t n);

} // namespace kiv::platform::posix
