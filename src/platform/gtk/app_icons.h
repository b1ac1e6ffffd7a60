#pragma once

#include <gtk/gtk.h>
#include <span>
#include <vector>

#include "base/result.h"

namespace kiv::platform::gtk {

// The app's icon (the one installed in the hicolor theme) as PNG files,
// smallest first.
std::vector<std::span<const unsigned char>> app_icon_pngs();

// A PNG image; the caller owns the reference. The error says why it is no
// PNG image.
base::Result<GdkPixbuf*> load_png(std::span<const unsigned char> bytes);

// Gives every window of the app its icon.
void set_default_window_icon();

} // namespace kiv::platform::gtk
