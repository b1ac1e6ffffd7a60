#pragma once

namespace kiv::platform::posix {

// Process-wide settings every entry point applies first: SIGPIPE ignored so
// a closed pipe or socket is an error value, never a death.
void init_process();

} // namespace kiv::platform::posix
