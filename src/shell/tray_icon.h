#pragma once

#include <cstdint>
#include <vector>

namespace kiv::shell {

// The tray icon's image: a 36 x 36 PNG, black shapes on transparency, used
// as a template the system tints.
std::vector<std::uint8_t> tray_icon_png();

} // namespace kiv::shell
