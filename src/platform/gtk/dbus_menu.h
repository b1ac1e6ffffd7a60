#pragma once

#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <map>
#include <string>

namespace kiv::platform::gtk {

// A GTK menu exported over D-Bus (com.canonical.dbusmenu) for a
// StatusNotifier host to draw. The GTK menu stays the one source: the
// export follows its items' labels, marks, sensitivity and visibility as
// they change, and an item chosen on the host is activated in the GTK
// menu, so the choice takes exactly the path of a click in it. Each item
// is exported under the app's own item number where it has one.
class DbusMenu {
public:
    DbusMenu(GtkMenu* menu, const std::string& object_path);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

private:
    struct Node {
        DbusmenuMenuitem* item = nullptr;
        GtkWidget* widget = nullptr;
        gulong notify = 0;
        gulong activated = 0;
    };

    void watch_menu(GtkWidget* menu);
    void schedule_rebuild();
    void rebuild();
    void add_children(DbusmenuMenuitem* parent, GtkWidget* menu);
    void forget_nodes();
    static void update(DbusmenuMenuitem* item, GtkWidget* widget);

    GtkWidget* menu_;
    DbusmenuServer* server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    // Signal handlers on the GTK menus (the top one and the submenus).
    std::map<GtkWidget*, std::pair<gulong, gulong>> menus_;
    std::map<GtkWidget*, Node> nodes_;
    guint rebuild_source_ = 0;
    int next_spare_id_ = 1 << 30;
};

} // namespace kiv::platform::gtk
