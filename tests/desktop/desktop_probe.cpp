// Acts as the user of a whole running app from outside it, for smoke.sh:
//   desktop_probe tray-click <class>          left click on the app's tray icon
//   desktop_probe tray-shown <class> <seconds> until the app has a tray icon on screen
//   desktop_probe tray-gone <class> <seconds> until the app has no tray icon on screen
//   desktop_probe bar-click <class>           left click on what a bar of this
//                                             class draws (a StatusNotifier host's
//                                             one icon)
//   desktop_probe bar-shown <class> <seconds> until a bar of this class draws an icon
//   desktop_probe wait-shown <role> <seconds> until the window is on screen and painted
//   desktop_probe keys <keysym>...            presses the keys together
//   desktop_probe screenshot <file.png>       the whole screen
// Exits 0 on success, 1 with a message otherwise.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "within.h"
#include "x_input.h"

namespace {

struct Found {
    Window window = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

bool viewable(Display* d, Window w, XWindowAttributes& attributes) {
    return XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable;
}

std::string text_property(Display* d, Window w, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

// Every window under `root`, depth first.
void walk(Display* d, Window w, std::vector<Window>& out) {
    out.push_back(w);
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, w, &root_return, &parent, &children, &count) && children != nullptr) {
        for (unsigned i = 0; i < count; ++i) {
            walk(d, children[i], out);
        }
        XFree(children);
    }
}

Found place(Display* d, Window w, const XWindowAttributes& a) {
    Found f;
    f.window = w;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &f.x, &f.y, &child);
    f.width = a.width;
    f.height = a.height;
    return f;
}

// The viewable windows whose class name is `name`.
std::vector<std::pair<Window, XWindowAttributes>> windows_of_class(Display* d,
                                                                   const std::string& name) {
    std::vector<Window> all;
    walk(d, DefaultRootWindow(d), all);
    std::vector<std::pair<Window, XWindowAttributes>> out;
    for (Window w : all) {
        XClassHint hint{};
        if (!XGetClassHint(d, w, &hint)) {
            continue;
        }
        const bool match = hint.res_name != nullptr && name == hint.res_name;
        XFree(hint.res_name);
        XFree(hint.res_class);
        XWindowAttributes a;
        if (match && viewable(d, w, a)) {
            out.emplace_back(w, a);
        }
    }
    return out;
}

// The viewable window of `app_class` no bigger than a tray icon.
bool find_tray_icon(Display* d, const std::string& app_class, Found& found) {
    for (const auto& [w, a] : windows_of_class(d, app_class)) {
        if (a.width <= 64 && a.height <= 64) {
            found = place(d, w, a);
            return true;
        }
    }
    return false;
}

// The box of the pixels of a viewable window of `bar_class` that differ
// from its corner's colour: the icon the bar draws.
bool find_bar_icon(Display* d, const std::string& bar_class, Found& found) {
    for (const auto& [w, a] : windows_of_class(d, bar_class)) {
        if (a.width < 16 || a.height < 16) {
            continue;
        }
        const Found bar = place(d, w, a);
        XImage* image =
            XGetImage(d, DefaultRootWindow(d), bar.x, bar.y, static_cast<unsigned>(bar.width),
                      static_cast<unsigned>(bar.height), AllPlanes, ZPixmap);
        if (image == nullptr) {
            continue;
        }
        const unsigned long ground = XGetPixel(image, 0, 0);
        int left = bar.width;
        int right = -1;
        int top = bar.height;
        int bottom = -1;
        for (int y = 0; y < bar.height; ++y) {
            for (int x = 0; x < bar.width; ++x) {
                if (XGetPixel(image, x, y) != ground) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        XDestroyImage(image);
        if (right < 0) {
            continue;
        }
        found = bar;
        found.x = bar.x + left;
        found.y = bar.y + top;
        found.width = right - left + 1;
        found.height = bottom - top + 1;
        return true;
    }
    return false;
}

bool find_role(Display* d, const std::string& role, Found& found) {
    std::vector<Window> all;
    walk(d, DefaultRootWindow(d), all);
    const Atom role_atom = XInternAtom(d, "WM_WINDOW_ROLE", False);
    for (Window w : all) {
        XWindowAttributes a;
        if (text_property(d, w, role_atom) == role && viewable(d, w, a)) {
            found = place(d, w, a);
            return true;
        }
    }
    return false;
}

// Every third pixel of the window's area on screen; empty when unreadable.
std::vector<unsigned long> sample(Display* d, const Found& f) {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(d, DefaultRootWindow(d), f.x, f.y, static_cast<unsigned>(f.width),
                              static_cast<unsigned>(f.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return pixels;
    }
    for (int y = 0; y < f.height; y += 3) {
        for (int x = 0; x < f.width; x += 3) {
            pixels.push_back(XGetPixel(image, x, y));
        }
    }
    XDestroyImage(image);
    return pixels;
}

// A window shows its page once its pixels are not all of one colour and
// have stopped changing (a page may resize its window as it renders).
bool settled(Display* d, const Found& f, std::vector<unsigned long>& last) {
    std::vector<unsigned long> now = sample(d, f);
    const std::set<unsigned long> colours(now.begin(), now.end());
    const bool same = !now.empty() && now == last;
    last = std::move(now);
    return same && colours.size() >= 3;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "desktop_probe: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return fail("usage: desktop_probe "
                    "tray-click|tray-shown|tray-gone|bar-click|bar-shown|wait-shown|keys|"
                    "screenshot ...");
    }
    const std::string command = argv[1];
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        return fail("no X display");
    }
    // Windows come and go while the tree is walked; a vanished window is
    // skipped, not fatal.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int status = 0;
    if (command == "tray-click" && argc == 3) {
        Found icon;
        if (!within(20, [&] { return find_tray_icon(d, argv[2], icon); })) {
            status = fail(std::string("no tray icon of ") + argv[2]);
        } else if (auto input = kiv::test::XInput::open()) {
            input->click(icon.x + icon.width / 2, icon.y + icon.height / 2, 1);
        } else {
            status = fail("no XTEST");
        }
    } else if (command == "tray-shown" && argc == 4) {
        Found icon;
        if (!within(std::atoi(argv[3]), [&] { return find_tray_icon(d, argv[2], icon); })) {
            status = fail(std::string("no tray icon of ") + argv[2]);
        }
    } else if (command == "tray-gone" && argc == 4) {
        Found icon;
        if (!within(std::atoi(argv[3]), [&] { return !find_tray_icon(d, argv[2], icon); })) {
            status = fail(std::string("the tray icon of ") + argv[2] + " is still shown");
        }
    } else if (command == "bar-click" && argc == 3) {
        Found icon;
        if (!within(20, [&] { return find_bar_icon(d, argv[2], icon); })) {
            status = fail(std::string("the bar ") + argv[2] + " shows no icon");
        } else if (auto input = kiv::test::XInput::open()) {
            input->click(icon.x + icon.width / 2, icon.y + icon.height / 2, 1);
        } else {
            status = fail("no XTEST");
        }
    } else if (command == "bar-shown" && argc == 4) {
        Found icon;
        if (!within(std::atoi(argv[3]), [&] { return find_bar_icon(d, argv[2], icon); })) {
            status = fail(std::string("the bar ") + argv[2] + " shows no icon");
        }
    } else if (command == "wait-shown" && argc == 4) {
        Found window;
        std::vector<unsigned long> last;
        const int seconds = std::atoi(argv[3]);
        if (!within(seconds,
                    [&] { return find_role(d, argv[2], window) && settled(d, window, last); })) {
            status = fail(std::string("the window ") + argv[2] + " was not shown");
        }
    } else if (command == "keys" && argc >= 3) {
        if (auto input = kiv::test::XInput::open()) {
            input->keys(std::vector<std::string>(argv + 2, argv + argc));
        } else {
            status = fail("no XTEST");
        }
    } else if (command == "screenshot" && argc == 3) {
        gdk_init(nullptr, nullptr);
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                       gdk_window_get_height(root));
        GError* error = nullptr;
        if (pixbuf == nullptr || !gdk_pixbuf_save(pixbuf, argv[2], "png", &error, nullptr)) {
            status = fail(error != nullptr ? error->message : "the screen could not be read");
        }
        if (pixbuf != nullptr) {
            g_object_unref(pixbuf);
        }
    } else {
        status = fail("unknown command " + command);
    }
    XCloseDisplay(d);
    return status;
}
