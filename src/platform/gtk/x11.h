#pragma once

#include <gtk/gtk.h>

namespace kiv::platform::gtk {

// A time stamp for asking the window manager to focus a window: the X
// server's current time, so that a request made on the user's behalf after
// the click's own event is not refused as focus stealing.
guint32 user_time(GtkWidget* widget);

// The X11 id of a widget's window; 0 before it exists or off X11.
unsigned long x11_window_id(GtkWidget* widget);

} // namespace kiv::platform::gtk
