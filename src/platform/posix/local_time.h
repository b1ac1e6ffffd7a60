#pragma once

#include <ctime>
#include <string>

namespace kiv::platform::posix {

// "YYYY-MM-DD HH:MM:SS" in local time for whole seconds since the epoch
// (negative values count as 0).
std::string local_timestamp(std::time_t seconds);

// The same for the wall clock now.
std::string local_timestamp_now();

} // namespace kiv::platform::posix
