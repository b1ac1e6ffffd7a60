/*
 * Decodes the embedded PNG icons into pixbufs and hands them to GTK as the default icons for
 * windows.
 */
#include <string>

#include "platform/gtk/app_icons.h"

namespace kiv::platform::gtk {

base::Result<GdkPixbuf*> load_png(std::span<const unsigned char> bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    bool ok = loader != nullptr &&
              gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr) {
        // The loader owns the pixbuf it returns, so a reference of our own is needed before the
        // loader is released below.
        g_object_ref(pixbuf);
    }
    std::string why = error != nullptr ? error->message : "it is not a PNG image";
    if (error != nullptr) {
        g_error_free(error);
    }
    if (loader != nullptr) {
        if (!ok) {
            // GdkPixbufLoader expects to be closed before its last reference goes, also after a
            // failed write.
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    if (pixbuf == nullptr) {
        return base::fail(why);
    }
    return pixbuf;
}

void set_default_window_icon() {
    GList* icons = nullptr;
    for (std::span<const unsigned char> png : app_icon_pngs()) {
        // An image that cannot be decoded is left out and the others are still used.
        if (auto pixbuf = load_png(png)) {
            icons = g_list_append(icons, *pixbuf);
        }
    }
    gtk_window_set_default_icon_list(icons);
    // GTK holds its own references to the icons, so the list and ours are released here.
    g_list_free_full(icons, g_object_unref);
}

} // namespace kiv::platform::gtk
