#include "platform/gtk/tray.h"

#include <algorithm>
#include <cmath>

#include "platform/gtk/app_icons.h"
#include "platform/gtk/status_notifier.h"

// GtkStatusIcon is deprecated in GTK 3 in favour of StatusNotifier; it
// stays for the desktops that have only an X11 tray, where it also tells
// where the icon is.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace kiv::platform::gtk {

struct TrayStore::Tray {
    TrayStore* store = nullptr;
    ui::TrayId id = 0;
    ui::TraySpec spec;
    // The image, as both kinds of icon show it.
    GdkPixbuf* pixbuf = nullptr;
    // The X11 tray's icon, while the icon is there and not a StatusNotifierItem.
    GtkStatusIcon* icon = nullptr;
    bool highlighted = false;
    std::unique_ptr<StatusNotifierItem> status_notifier;
};

namespace {

// A template image is a mask the system colours to suit its panel. X11
// trays do not say what their background is, so the mask is drawn light
// with a thin dark rim: readable on dark and on light panels alike.
GdkPixbuf* tint_template(GdkPixbuf* source) {
    GdkPixbuf* src = gdk_pixbuf_get_has_alpha(source)
                         ? GDK_PIXBUF(g_object_ref(source))
                         : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
    const int width = gdk_pixbuf_get_width(src);
    const int height = gdk_pixbuf_get_height(src);
    const int in_stride = gdk_pixbuf_get_rowstride(src);
    const int in_channels = gdk_pixbuf_get_n_channels(src);
    const guchar* in = gdk_pixbuf_read_pixels(src);
    GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    const int out_stride = gdk_pixbuf_get_rowstride(out);
    guchar* pixels = gdk_pixbuf_get_pixels(out);
    auto alpha = [&](int x, int y) -> int {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            return 0;
        }
        return in[y * in_stride + x * in_channels + 3];
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guchar* p = pixels + y * out_stride + x * 4;
            const int a = alpha(x, y);
            if (a > 0) {
                p[0] = p[1] = p[2] = 236;
                p[3] = static_cast<guchar>(a);
                continue;
            }
            int rim = 0;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    rim = std::max(rim, alpha(x + dx, y + dy));
                }
            }
            p[0] = p[1] = p[2] = 24;
            p[3] = static_cast<guchar>(rim * 3 / 5);
        }
    }
    g_object_unref(src);
    return out;
}

// GTK shows an X11 tray icon's window as soon as the icon is made, and
// names that window (its WM_CLASS, which trays sort and remember icons by)
// only by hiding and showing it again once it is on screen; a window hidden
// while the tray embeds it leaves GDK with an unbalanced thaw and a
// critical. This icon takes its name while it is made, before GTK shows it.
struct NamedStatusIcon {
    GtkStatusIcon parent;
};
struct NamedStatusIconClass {
    GtkStatusIconClass parent;
};
enum { named_status_icon_name = 1 };

G_DEFINE_TYPE(NamedStatusIcon, named_status_icon, GTK_TYPE_STATUS_ICON)

void named_status_icon_init(NamedStatusIcon*) {}

void named_status_icon_set_property(GObject* object, guint id, const GValue* value,
                                    GParamSpec* spec) {
    if (id != named_status_icon_name) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    // Construct properties are set before GTK shows the window.
    gtk_status_icon_set_name(GTK_STATUS_ICON(object), g_value_get_string(value));
}

void named_status_icon_class_init(NamedStatusIconClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = named_status_icon_set_property;
    g_object_class_install_property(
        object, named_status_icon_name,
        g_param_spec_string("tray-name", nullptr, nullptr, nullptr,
                            static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY |
                                                     G_PARAM_STATIC_STRINGS)));
}

base::Error no_tray() {
    return base::fail("no such tray");
}

ui::MouseButton button_of(guint button) {
    switch (button) {
    case 2:
        return ui::MouseButton::middle;
    case 3:
        return ui::MouseButton::right;
    default:
        return ui::MouseButton::left;
    }
}

} // namespace

TrayStore::TrayStore(Shared& shared, MenuStore& menus) : shared_(shared), menus_(menus) {}

TrayStore::~TrayStore() {
    for (auto& [id, tray] : trays_) {
        tray->status_notifier.reset();
        set_x11_icon(*tray, false);
        g_object_unref(tray->pixbuf);
    }
    if (bus_ != nullptr) {
        g_object_unref(bus_);
    }
}

void TrayStore::set_x11_icon(Tray& tray, bool on) {
    // The icon is made with its image, shown, and destroyed when it goes;
    // it is never hidden and shown again (see NamedStatusIcon).
    if (!on) {
        if (tray.icon != nullptr) {
            g_signal_handlers_disconnect_by_data(tray.icon, &tray);
            g_object_unref(tray.icon);
            tray.icon = nullptr;
        }
        return;
    }
    if (tray.icon != nullptr) {
        return;
    }
    const char* tooltip = tray.spec.tooltip.empty() ? nullptr : tray.spec.tooltip.c_str();
    tray.icon = GTK_STATUS_ICON(g_object_new(
        named_status_icon_get_type(), "tray-name", tray.spec.id.c_str(), "pixbuf", tray.pixbuf,
        "title", shared_.application_name.c_str(), "tooltip-text", tooltip, nullptr));
    g_signal_connect(tray.icon, "button-press-event", G_CALLBACK(on_button), &tray);
    g_signal_connect(tray.icon, "button-release-event", G_CALLBACK(on_button), &tray);
}

void TrayStore::start_status_notifier(Tray& tray, GdkPixbuf* pixbuf) {
    if (!bus_tried_) {
        bus_tried_ = true;
        // Without a session bus (a bare X server, a container) the X11 tray
        // is the only one.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    if (bus_ == nullptr) {
        set_x11_icon(tray, true);
        return;
    }
    StatusNotifierItem::Options options;
    options.id = tray.spec.id;
    options.title = shared_.application_name;
    options.tooltip = tray.spec.tooltip;
    options.icon = pixbuf;
    options.menu = tray.spec.menu ? menus_.gtk_menu(*tray.spec.menu) : nullptr;
    options.item_is_menu = tray.spec.menu_on_left_click;
    StatusNotifierItem::Handlers handlers;
    Tray* raw = &tray;
    handlers.activate = [this, raw](int x, int y) {
        status_notifier_click(*raw, ui::MouseButton::left, x, y, raw->spec.menu_on_left_click);
    };
    handlers.secondary_activate = [this, raw](int x, int y) {
        status_notifier_click(*raw, ui::MouseButton::middle, x, y, false);
    };
    handlers.context_menu = [this, raw](int x, int y) {
        status_notifier_click(*raw, ui::MouseButton::right, x, y, true);
    };
    // The X11 icon waits for the first answer about the watcher and its
    // host: shown at once, it would flash in an X11 tray that the desktop
    // also has.
    handlers.hosted = [this, raw](bool hosted) {
        set_x11_icon(*raw, !hosted);
    };
    std::string error;
    tray.status_notifier = StatusNotifierItem::create(bus_, options, std::move(handlers), error);
    if (!tray.status_notifier) {
        set_x11_icon(tray, true);
    }
}

void TrayStore::status_notifier_click(Tray& tray, ui::MouseButton button, int x, int y, bool menu) {
    // The host gives the point of the click only; it stands for the icon's
    // rectangle, as the X11 tray gives it, in physical pixels.
    ui::TrayEvent report;
    report.kind = ui::TrayEvent::Kind::click;
    report.button = button;
    report.rect = ui::Rect{ui::PhysicalPosition{x, y}, ui::PhysicalSize{0, 0}};
    report.state = ui::ButtonState::down;
    shared_.host->tray_event(tray.id, report);
    // The host's click is over; with an X11 icon the menu takes the release.
    if (!menu) {
        report.state = ui::ButtonState::up;
        shared_.host->tray_event(tray.id, report);
    }
    GtkMenu* gtk_menu = tray.spec.menu ? menus_.gtk_menu(*tray.spec.menu) : nullptr;
    GdkWindow* root = gdk_get_default_root_window();
    if (!menu || gtk_menu == nullptr || root == nullptr) {
        return;
    }
    int scale = 1;
    if (GdkDisplay* display = gdk_display_get_default()) {
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) {
            scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        }
    }
    const GdkRectangle at{x / scale, y / scale, 1, 1};
    // The host's click went to the host, so GTK has no event of its own to
    // take the pointer with: one made up from the pointer lets the menu
    // grab it, and a click elsewhere closes the menu.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = button == ui::MouseButton::right ? 3 : 1;
    trigger->button.x = trigger->button.x_root = at.x;
    trigger->button.y = trigger->button.y_root = at.y;
    if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(root))) {
        gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    }
    gtk_menu_popup_at_rect(gtk_menu, root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           trigger);
    gdk_event_free(trigger);
}

base::Status TrayStore::create(ui::TrayId id, const ui::TraySpec& spec) {
    if (trays_.count(id)) {
        return base::fail("the tray exists already");
    }
    if (spec.menu && menus_.gtk_menu(*spec.menu) == nullptr) {
        return base::fail("no such menu for the tray");
    }
    auto image = load_png(spec.icon);
    if (!image) {
        return base::fail("the tray icon cannot be read: " + image.error());
    }
    GdkPixbuf* pixbuf = *image;
    if (spec.icon_is_template) {
        GdkPixbuf* tinted = tint_template(pixbuf);
        g_object_unref(pixbuf);
        pixbuf = tinted;
    }
    auto tray = std::make_unique<Tray>();
    tray->store = this;
    tray->id = id;
    tray->spec = spec;
    tray->pixbuf = pixbuf;
    Tray& made = *tray;
    trays_[id] = std::move(tray);
    start_status_notifier(made, made.pixbuf);
    return {};
}

base::Status TrayStore::set_tooltip(ui::TrayId id, const std::string& text) {
    auto it = trays_.find(id);
    if (it == trays_.end()) {
        return no_tray();
    }
    it->second->spec.tooltip = text;
    if (it->second->icon != nullptr) {
        gtk_status_icon_set_tooltip_text(it->second->icon, text.c_str());
    }
    if (it->second->status_notifier) {
        it->second->status_notifier->set_tooltip(text);
    }
    return {};
}

base::Status TrayStore::set_menu_on_left_click(ui::TrayId id, bool on) {
    auto it = trays_.find(id);
    if (it == trays_.end()) {
        return no_tray();
    }
    it->second->spec.menu_on_left_click = on;
    if (it->second->status_notifier) {
        it->second->status_notifier->set_item_is_menu(on);
    }
    return {};
}

base::Status TrayStore::set_highlight(ui::TrayId id, bool on) {
    auto it = trays_.find(id);
    if (it == trays_.end()) {
        return no_tray();
    }
    it->second->highlighted = on;
    return {};
}

std::optional<TrayGeometry> TrayStore::geometry(const std::string& tray_id) const {
    for (const auto& [id, tray] : trays_) {
        if (tray->spec.id != tray_id) {
            continue;
        }
        TrayGeometry out;
        out.status_notifier = tray->status_notifier && tray->status_notifier->hosted();
        out.embedded = tray->icon != nullptr && gtk_status_icon_is_embedded(tray->icon);
        const ui::Rect rect = icon_rect(*tray, nullptr);
        out.rect.position = std::get<ui::PhysicalPosition>(rect.position);
        out.rect.size = std::get<ui::PhysicalSize>(rect.size);
        return out;
    }
    return std::nullopt;
}

bool TrayStore::menu_open(const std::string& tray_id) const {
    for (const auto& [id, tray] : trays_) {
        if (tray->spec.id == tray_id && tray->spec.menu) {
            GtkMenu* menu = menus_.gtk_menu(*tray->spec.menu);
            return menu != nullptr && gtk_widget_get_mapped(GTK_WIDGET(menu));
        }
    }
    return false;
}

ui::Rect TrayStore::icon_rect(const Tray& tray, const GdkEventButton* event) const {
    GdkScreen* screen = nullptr;
    GdkRectangle area{0, 0, 0, 0};
    GtkOrientation orientation;
    if (tray.icon == nullptr ||
        !gtk_status_icon_get_geometry(tray.icon, &screen, &area, &orientation)) {
        // No tray host told us where the icon is: the pointer is the best
        // guess of where the user clicked.
        area = GdkRectangle{0, 0, 0, 0};
        if (event != nullptr) {
            area.x = static_cast<int>(std::lround(event->x_root));
            area.y = static_cast<int>(std::lround(event->y_root));
        }
    }
    int scale = 1;
    if (GdkDisplay* display = gdk_display_get_default()) {
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, area.x, area.y)) {
            scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        }
    }
    return ui::Rect{ui::PhysicalPosition{area.x * scale, area.y * scale},
                    ui::PhysicalSize{static_cast<std::uint32_t>(std::max(0, area.width) * scale),
                                     static_cast<std::uint32_t>(std::max(0, area.height) * scale)}};
}

gboolean TrayStore::on_button(GObject*, GdkEventButton* event, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    TrayStore& store = *tray->store;
    ui::TrayEvent report;
    report.button = button_of(event->button);
    report.rect = store.icon_rect(*tray, event);
    switch (event->type) {
    case GDK_BUTTON_PRESS:
        report.kind = ui::TrayEvent::Kind::click;
        report.state = ui::ButtonState::down;
        break;
    case GDK_2BUTTON_PRESS:
        report.kind = ui::TrayEvent::Kind::double_click;
        report.state = ui::ButtonState::down;
        break;
    case GDK_BUTTON_RELEASE:
        report.kind = ui::TrayEvent::Kind::click;
        report.state = ui::ButtonState::up;
        break;
    default:
        return TRUE;
    }
    // The menu opens on the press, as menus in X11 trays do; the menu then
    // has the pointer, so the release goes to the menu, not to the icon.
    const bool menu_button =
        event->button == 3 || (event->button == 1 && tray->spec.menu_on_left_click);
    GtkMenu* menu = tray->spec.menu ? store.menus_.gtk_menu(*tray->spec.menu) : nullptr;
    store.shared_.host->tray_event(tray->id, report);
    if (event->type == GDK_BUTTON_PRESS && menu_button && menu != nullptr) {
        gtk_menu_popup_at_pointer(menu, reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
}

} // namespace kiv::platform::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
