// The X11-only calls, apart: Xlib's headers define names (Status, Bool)
// that clash with the rest of the code.
#include "platform/gtk/x11.h"

#include <gdk/gdkx.h>

namespace kiv::platform::gtk {

guint32 user_time(GtkWidget* widget) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window != nullptr && GDK_IS_X11_WINDOW(window)) {
        return gdk_x11_get_server_time(window);
    }
    return GDK_CURRENT_TIME;
}

unsigned long x11_window_id(GtkWidget* widget) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) {
        return 0;
    }
    return static_cast<unsigned long>(gdk_x11_window_get_xid(window));
}

} // namespace kiv::platform::gtk
