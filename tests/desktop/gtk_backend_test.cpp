// The desktop backend on a real X server (run_under_x.sh starts one with a
// window manager and a tray): the app's tray icon, its pages served from
// the embedded front end, the IPC bridge, menus, shortcuts and dialogs.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "context/assets.h"
#include "context/embedded_assets.h"
#include "context/security_policy.h"
#include "core/snapshot.h"
#include "core/snapshot_json.h"
#include "platform/app.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/ipc_args.h"
#include "platform/ipc_wire.h"
#include "support/wait.h"
#include "x_input.h"

namespace kiv {
namespace {

namespace ui = platform::ui;
namespace gtk = platform::gtk;
using namespace std::chrono_literals;

// Set as both the first hub line and the panel title in the test snapshot, then looked for in the
// panel's body text, so finding it there shows that the reply was rendered. It is spliced into a
// single-quoted JavaScript string, so it must hold no single quote or backslash.
constexpr const char* snapshot_marker = "desktop test hub line";

// The app's own content, as kiv-app serves it: the embedded table with each
// page's security policy.
gtk::ContentProvider embedded_content() {
    // The provider keeps a reference to the table rather than a copy, so the table has to outlive
    // the provider.
    const context::AssetTable& table = context::embedded_assets();
    return [&table](std::string_view path) -> std::optional<gtk::Content> {
        // "/" is looked up as "/index.html"; any other path is its own key. The policy below uses
        // the same key, so "/" also gets the policy of "/index.html".
        const std::string key = path == "/" ? "/index.html" : std::string(path);
        auto asset = context::find_asset(table, key);
        if (!asset) {
            // An unknown path gives no content at all, rather than an empty page.
            return std::nullopt;
        }
        return gtk::Content{std::move(asset->bytes), std::string(asset->content_type),
                            context::page_security_policy(table, key)};
    };
}

// The real window grants, plus one test command every local page may call.
ui::Grant test_grants(const ui::CommandCall& call) {
    // Decided before the real check is asked, and without looking at the window's label: only
    // whether the caller is local content counts.
    if (call.command == "test_echo") {
        return call.local_content ? ui::Grant::allowed : ui::Grant::denied;
    }
    // Being static, the real check is made on the first call that gets this far and reused
    // afterwards.
    static const ui::GrantCheck real = commands::grant_check();
    return real(call);
}

// The answer to the page's "snapshot" command. It uses EXPECT because gtest's ASSERT macros need a
// function that returns void; a failed serialization is therefore recorded and whatever is in
// `out` is still returned.
std::string test_snapshot_json() {
    core::Snapshot snapshot;
    snapshot.version = "0.0.0-desktop";
    snapshot.hub.lines[0] = snapshot_marker;
    snapshot.hub.lines[1] = "Telegram: \u2013";
    snapshot.hub.lines[2] = "Last crash: none";
    snapshot.hub.panel.title = snapshot_marker;
    snapshot.hub.panel.detail = "resting";
    snapshot.sleep_summary = "Sleep: normal";
    std::string out;
    EXPECT_TRUE(core::serialize_snapshot(snapshot, out));
    return out;
}

// Test bytes whose 256-byte blocks differ from their neighbours. 7 * i alone would repeat every
// 256 bytes; adding i / 256 shifts each block by one, so byte 0 is 0 while byte 256 is (1792 + 1)
// & 0xff = 1. A lost or swapped block therefore shows up in a comparison.
ui::Bytes pattern(std::size_t size) {
    ui::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xff);
    }
    return bytes;
}

// An unset and an empty variable both fall back to a directory under the current one. An existing
// directory is fine; one that cannot be made throws.
std::filesystem::path artifacts_dir() {
    const char* dir = std::getenv("KIV_DESKTOP_ARTIFACTS");
    std::filesystem::path path = dir != nullptr && *dir != '\0' ? dir : "desktop-artifacts";
    std::filesystem::create_directories(path);
    return path;
}

// One command that reached the app's handler, with the window it came from and whether the caller
// was local content. The tests read these both to see that a command arrived and that a refused
// one did not.
struct Call {
    std::string command;
    std::string label;
    bool local = false;
};

// One app on the desktop backend, run on the test's main thread while a
// driver thread acts as the user and checks what happens.
class Desktop {
public:
    // A constructor has no result to return, so a failure is recorded with gtest and app_ stays
    // null. Tests must therefore check ready() before they use app() or run().
    explicit Desktop(std::function<void(ui::AppBuilder&)> configure = {}) {
        gtk::GtkBackend::Options options;
        options.content = embedded_content();
        auto made = gtk::GtkBackend::create(std::move(options));
        if (!made) {
            ADD_FAILURE() << made.error();
            return;
        }
        // Taken before build() below is handed the backend; the tests need this pointer for calls
        // that belong to the GTK backend and not to ui::App.
        backend_ = made->get();
        ui::AppBuilder builder;
        builder.grants(test_grants);
        // The handlers capture `this`, so the app must not outlive this object; the destructor
        // sees to that by dropping app_ first.
        builder.invoke_handler([this](ui::App&, ui::Invocation& call) { return handle(call); });
        builder.on_menu_event([this](ui::App&, const ui::MenuEvent& event) {
            record([&] { menu_events_.push_back(event.id); });
        });
        builder.on_window_event([this](const ui::Window& window, ui::WindowEvent& event) {
            record([&] { window_events_.emplace_back(window.label(), event.kind()); });
        });
        // Runs after the default handlers are set and before build(), the last moment at which a
        // test can add its own settings, such as an app menu.
        if (configure) {
            configure(builder);
        }
        auto app = builder.build(std::move(*made));
        if (!app) {
            ADD_FAILURE() << app.error();
            return;
        }
        app_ = *app;
    }

    ~Desktop() {
        // Dropped by hand because members are destroyed in reverse order: left to itself, app_
        // would go after the mutex and the lists that its handlers write to.
        app_.reset();
        // Let GTK finish what the destroyed windows left behind.
        while (gtk_events_pending()) {
            // FALSE means do not block, so the loop ends as soon as no event is pending.
            gtk_main_iteration_do(FALSE);
        }
    }

    // False when the constructor gave up early. The two accessors below dereference without a
    // check and rely on this having been asked.
    bool ready() const { return app_ != nullptr; }
    ui::App& app() { return *app_; }
    gtk::GtkBackend& backend() { return *backend_; }

    // Runs the app on this thread and `driver` on another; the app exits
    // when the driver is done.
    void run(const std::function<void()>& driver) {
        // A failed ASSERT in the driver returns only from the driver, so exit() is still reached
        // and the main loop ends instead of hanging the test.
        std::thread thread([&] {
            driver();
            (void)app_->exit(0);
        });
        // Blocks in the main loop until the driver thread asks for the exit. The join afterwards
        // keeps the locals that both lambdas hold by reference alive until the thread is done.
        app_->run();
        thread.join();
    }

    // How the driver thread reaches GTK and the backend, which belong to the main thread. The
    // callers capture their locals by reference and use the returned result straight away.
    template <class F>
    auto on_main(F f) {
        return app_->call_on_main(std::move(f));
    }

    // Runs a script in the window's page and returns its result as text. It is called from the
    // driver thread and waits there, which leaves the main thread free to run its loop; a missing
    // window, a script that could not start and a timeout all come back as errors.
    base::Result<std::string> eval(const std::string& label, const std::string& script) {
        // Shared with the callback because the wait below can give up after 20 seconds: a result
        // that arrives later still finds a live promise.
        auto promise = std::make_shared<std::promise<base::Result<std::string>>>();
        auto future = promise->get_future();
        base::Status started = on_main([&]() -> base::Status {
            auto window = app_->get_window(label);
            if (!window) {
                return base::fail("no window " + label);
            }
            return backend_->evaluate_script(window->id(), script,
                                             [promise](base::Result<std::string> result) {
                                                 promise->set_value(std::move(result));
                                             });
        });
        // If the script never started, no callback can be counted on, so the error is returned
        // without waiting.
        if (!started) {
            return std::move(started).take_error();
        }
        if (future.wait_for(20s) != std::future_status::ready) {
            return base::fail("the script did not finish");
        }
        return future.get();
    }

    // Waits until the script's text result is `expected`.
    bool eval_until(const std::string& label, const std::string& script,
                    const std::string& expected) {
        // Keeps the latest result or error for the failure message. The script is run again on
        // each try, so it must bear repetition, and it should produce a string, since the
        // comparison is with text.
        std::string last;
        const bool ok = test::wait_until([&] {
            auto result = eval(label, script);
            last = result ? *result : "error: " + result.error();
            return result && *result == expected;
        });
        if (!ok) {
            ADD_FAILURE() << "in " << label << ": " << script << "\n  gave: " << last
                          << "\n  wanted: " << expected;
        }
        return ok;
    }

    // Watches every message the page receives (window.__kivSeen).
    bool watch_page(const std::string& label) {
        // The page's own receiver must exist before it can be wrapped, so this waits for the
        // page's code to have set it up. Call this before post() and reply(): only messages that
        // arrive after the wrapping are recorded.
        if (!eval_until(label, "String(typeof window.__kivReceive === 'function')", "true")) {
            return false;
        }
        // The wrapper stores each message in parsed form and then passes the original on, so the
        // page keeps working. The check for __kivSeen makes a second call do nothing; wrapping
        // twice would record every message twice.
        auto done = eval(label, R"JS(
            (function () {
                if (window.__kivSeen) return 'ok';
                const receive = window.__kivReceive;
                window.__kivSeen = [];
                window.__kivPostErrors = [];
                window.__kivReceive = function (m) {
                    window.__kivSeen.push(typeof m === 'string' ? JSON.parse(m) : m);
                    receive(m);
                };
                return 'ok';
            })()
        )JS");
        return done && *done == "ok";
    }

    // Posts a raw wire message from the page, as its transport does.
    void post(const std::string& label, const nlohmann::json& message) {
        // Serialized twice on purpose: the first dump gives the wire text, the second turns that
        // text into a quoted JavaScript string, so {"id":1} becomes "{\"id\":1}". A rejected post
        // is kept in the page's list, and the closing 'ok' gives the script a plain string result
        // instead of a promise.
        auto done = eval(label, "window.webkit.messageHandlers.kiv.postMessage(" +
                                    nlohmann::json(message.dump()).dump() +
                                    ").catch(e => window.__kivPostErrors.push(String(e))); 'ok'");
        EXPECT_TRUE(done) << done.error();
    }

    // Returns the whole log since watch_page(), not just what is new. Order is that of arrival,
    // which the channel check depends on.
    nlohmann::json seen(const std::string& label) {
        auto text = eval(label, "JSON.stringify(window.__kivSeen || [])");
        if (!text) {
            // A failed read looks like an empty log, so callers that poll simply try again.
            return nlohmann::json::array();
        }
        // The last argument turns exceptions off: text that is not JSON gives a discarded value
        // instead of a throw on the driver thread.
        return nlohmann::json::parse(*text, nullptr, false);
    }

    // The message the page received as the reply to `id`, or null.
    nlohmann::json reply(const std::string& label, std::uint64_t id) {
        // Stays null if the wait runs out, which callers can tell with is_object(). The first
        // match in the log wins, so each posted call needs an id of its own.
        nlohmann::json found;
        test::wait_until([&] {
            for (const auto& m : seen(label)) {
                // The 0ull default makes the id be read as an unsigned 64-bit number, the same
                // width as `id`.
                if (m.value("kind", "") == "reply" && m.value("id", 0ull) == id) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<Call> calls() {
        // Returns a copy made under the lock, so a test can walk it while the main thread goes on
        // recording.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool called(const std::string& command, const std::string& label) {
        // Looks through all calls since the start, so one that came before the wait began counts
        // as well.
        return test::wait_until([&] {
            for (const Call& c : calls()) {
                if (c.command == command && c.label == label) {
                    return true;
                }
            }
            return false;
        });
    }
    // The ids of all menu choices so far. Nothing clears the list, so a later check in a test has
    // to expect the earlier choices too.
    std::vector<std::string> menu_events() {
        std::lock_guard lock(mutex_);
        return menu_events_;
    }
    std::vector<std::pair<std::string, ui::WindowEvent::Kind>> window_events() {
        std::lock_guard lock(mutex_);
        return window_events_;
    }
    // True for a matching event at any time since the app was built, including before this call;
    // it says nothing about when the event came.
    bool saw_window_event(const std::string& label, ui::WindowEvent::Kind kind) {
        return test::wait_until([&] {
            for (const auto& [l, k] : window_events()) {
                if (l == label && k == kind) {
                    return true;
                }
            }
            return false;
        });
    }
    ui::Bytes echoed() {
        std::lock_guard lock(mutex_);
        return echoed_;
    }

    // A window that is gone, or whose focus cannot be read, counts as not focused. Focus arrives
    // some time after it is asked for, so the tests poll this.
    bool focused(const std::string& label) {
        auto window = app_->get_window(label);
        auto focused = window ? window->is_focused() : base::Result<bool>(base::fail("gone"));
        return focused && *focused;
    }

    // Waits until the window has painted twice, then saves the screen.
    void screenshot(const std::string& label, const std::string& name) {
        // The inner animation callback runs one frame after the outer one. The script's value is
        // read before its own callbacks can run, so the flag is seen as true on a later try at the
        // earliest.
        EXPECT_TRUE(eval_until(label,
                               "requestAnimationFrame(() => requestAnimationFrame(() => "
                               "{ window.__painted = true; })); String(window.__painted === true)",
                               "true"));
        const std::filesystem::path path = artifacts_dir() / (name + ".png");
        // GDK is used only on the main thread, so the grab is done there. The root window is read,
        // so the picture holds the whole screen and not just this window.
        base::Status saved = on_main([&]() -> base::Status {
            GdkWindow* root = gdk_get_default_root_window();
            GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                           gdk_window_get_height(root));
            if (pixbuf == nullptr) {
                return base::fail("the screen could not be read");
            }
            GError* error = nullptr;
            const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
            // Released before the result is looked at, so both the failing and the succeeding path
            // free it.
            g_object_unref(pixbuf);
            if (!ok) {
                // Copied out first, because g_error_free also frees the message.
                std::string message = error->message;
                g_error_free(error);
                return base::fail(message);
            }
            return {};
        });
        EXPECT_TRUE(saved) << saved.error();
    }

    std::vector<ui::TrayEvent> tray_events() {
        std::lock_guard lock(mutex_);
        return tray_events_;
    }
    // Called from the tray's own event callback, which a test sets on the tray options and not on
    // the builder; it sends those events through the same lock as the rest.
    void on_tray(const ui::TrayEvent& event) {
        record([&] { tray_events_.push_back(event); });
    }

private:
    template <class F>
    void record(F f) {
        // The mutex is not recursive: `f` must not call record() again or any of the getters that
        // lock, or it would block forever.
        std::lock_guard lock(mutex_);
        f();
    }

    // Answers the page's commands. Returns true once the call has been answered, with a rejection
    // too, and false for a command it does not know.
    bool handle(ui::Invocation& call) {
        // Recorded before the command is looked at, so calls() also holds commands that get no
        // answer here.
        record([&] {
            calls_.push_back({call.command(), call.window_label(), call.local_content()});
        });
        const std::string& command = call.command();
        if (command == "snapshot") {
            // The snapshot is already JSON text, so it goes out through resolve_json rather than
            // being wrapped as a string value.
            call.responder().resolve_json(test_snapshot_json());
            return true;
        }
        if (command == "panel_fit" || command == "plugin:event|listen") {
            call.responder().resolve(nullptr);
            return true;
        }
        if (command == "test_echo") {
            // test_echo has two forms. Called with bytes, it sends the same bytes back; called
            // with JSON, it needs a "channel" argument and streams messages to it.
            if (const ui::Bytes* bytes = call.bytes()) {
                // Stored before the reply is sent, so a test that has seen the reply can be sure
                // echoed() holds these bytes.
                record([&] { echoed_ = *bytes; });
                call.responder().resolve_bytes(*bytes);
                return true;
            }
            auto channel = ui::args::channel(call, "channel");
            if (!channel) {
                call.responder().reject(channel.error());
                return true;
            }
            // 200 numbered messages, then one of bytes, then the reply: the test checks exactly
            // this order on the page's side. The text mixes non-ASCII letters, U+2028 (a line
            // separator to JavaScript) and a closing script tag, which would be damaged if text
            // were pasted into script or markup unescaped.
            for (int i = 0; i < 200; ++i) {
                (void)channel->send(
                    nlohmann::json{{"n", i}, {"text", "\u00fc\u2026\u2028</script>"}});
            }
            (void)channel->send_bytes(pattern(256));
            // Must stay last: the test takes this reply as the sign that all channel messages have
            // been delivered.
            call.responder().resolve(nlohmann::json{{"done", true}});
            return true;
        }
        return false;
    }

    // Not owned, and null if the backend could not be created.
    gtk::GtkBackend* backend_ = nullptr;
    // Null until build() has succeeded, which is what ready() tests.
    std::shared_ptr<ui::App> app_;
    // Guards the lists and the bytes below, which the app's handlers write while the driver thread
    // reads. The two pointers above need no lock: they are set before a driver starts and app_ is
    // reset only after it has been joined.
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::string> menu_events_;
    std::vector<std::pair<std::string, ui::WindowEvent::Kind>> window_events_;
    std::vector<ui::TrayEvent> tray_events_;
    ui::Bytes echoed_;
};

std::vector<std::uint8_t> tray_icon() {
    // A 16 x 16 black disc on a transparent ground, drawn here so the test
    // needs no image file.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    // Rows may be padded, so a pixel is found through the row stride and not through width * 4.
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            guchar* p = pixels + y * stride + x * 4;
            const int dx = x - 8;
            const int dy = y - 8;
            p[0] = p[1] = p[2] = 0;
            // A radius of 7 around (8, 8): at (15, 8) the sum is 49 and the pixel is opaque, at
            // (0, 8) it is 64 and at (13, 13) it is 50, so both of those are transparent.
            p[3] = dx * dx + dy * dy <= 49 ? 255 : 0;
        }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    // The PNG is copied into the vector because the buffer is GLib's and has to be released with
    // g_free.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

// The screen's width in pixels; main thread.
int screen_width() {
    return gdk_window_get_width(gdk_get_default_root_window());
}

// The panel starts hidden and without focus, so a later focus comes from the tray click. Its width
// of 320 is repeated in the click handler and in the position check; change the three together.
ui::WindowOptions panel_options() {
    ui::WindowOptions options;
    options.label = "panel";
    options.page = "index.html#panel";
    options.title = "kiv";
    options.inner_size = ui::LogicalSize{320, 420};
    options.resizable = false;
    options.minimizable = false;
    options.maximizable = false;
    options.decorations = false;
    options.visible = false;
    options.transparent = true;
    options.always_on_top = true;
    options.focused = false;
    options.visible_on_all_workspaces = true;
    options.accept_first_mouse = true;
    options.effect = ui::WindowEffect::popover;
    options.corner_radius = 12;
    return options;
}

// ---------------------------------------------------------------- the panel

TEST(GtkBackend, TrayPanelAndBridge) {
    Desktop desktop;
    ASSERT_TRUE(desktop.ready());
    auto input = test::XInput::open();
    ASSERT_NE(input, nullptr) << "no X display with XTEST";

    // Everything in here runs on the driver thread, so calls that touch GDK or the backend
    // directly go through on_main().
    desktop.run([&] {
        ui::App& app = desktop.app();
        // The tray: a status line, the switch, the quit item; a left click
        // places the panel under the icon, as the shell does.
        auto tray = desktop.on_main([&]() -> base::Result<ui::Tray> {
            // The last argument disables the status line, which is why a single Down later lands
            // on "hub.run".
            auto status = app.create_item(ui::MenuItemSpec::plain("hub.status", "Hub", false));
            auto run = app.create_item(ui::MenuItemSpec::check("hub.run", "Run the hub"));
            auto quit =
                app.create_item(ui::MenuItemSpec::plain("quit", "Quit kiv", true, "CmdOrCtrl+Q"));
            // All three are checked before the first is dereferenced.
            if (!status || !run || !quit) {
                return base::fail("the menu items could not be made");
            }
            auto menu = app.create_menu({*status, *run, *quit});
            if (!menu) {
                return std::move(menu).take_error();
            }
            ui::TrayOptions options;
            // The same id is passed to tray_geometry() and tray_menu_open() further down.
            options.id = "kiv";
            options.icon = tray_icon();
            options.icon_is_template = true;
            options.tooltip = "kiv";
            options.menu = *menu;
            // Keeps the left click free for the panel; the menu opens with the right button.
            options.menu_on_left_click = false;
            options.on_event = [&desktop](ui::App& app, const ui::TrayEvent& event) {
                // Recorded before the filter, so the test sees presses and other buttons as well,
                // while the panel moves only when the left button is released.
                desktop.on_tray(event);
                if (event.kind != ui::TrayEvent::Kind::click ||
                    event.button != ui::MouseButton::left || event.state != ui::ButtonState::up) {
                    return;
                }
                // Looked up at each click, because the tray is made before the panel window
                // exists.
                auto panel = app.get_window("panel");
                // std::get throws if the variant holds another type, so this relies on the tray
                // reporting physical pixels. On a screen 1280 wide, an icon at x 1250 puts the
                // panel at 1280 - 8 - 320 = 952; an icon at y 0 with height 24 puts it at 28.
                const auto& p = std::get<ui::PhysicalPosition>(event.rect.position);
                const auto& s = std::get<ui::PhysicalSize>(event.rect.size);
                // Kept on the screen, as the shell places it.
                const int x = std::min(p.x, screen_width() - 8 - 320);
                (void)panel->set_position(
                    ui::PhysicalPosition{x, p.y + static_cast<int>(s.height) + 4});
                (void)panel->show();
                (void)panel->set_focus();
            };
            return app.create_tray(std::move(options));
        });
        ASSERT_TRUE(tray) << tray.error();
        auto panel = app.create_window(panel_options());
        ASSERT_TRUE(panel) << panel.error();

        // The tray host takes the icon and says where it is.
        std::optional<gtk::TrayGeometry> where;
        // An icon can be known before the host has given it a place, so the wait asks for
        // embedding and for a size above 1 x 1. The geometry kept in `where` is the basis of the
        // clicks and position checks below.
        ASSERT_TRUE(test::wait_until([&] {
            where = desktop
                        .on_main([&]() -> base::Result<std::optional<gtk::TrayGeometry>> {
                            return desktop.backend().tray_geometry("kiv");
                        })
                        .value();
            return where && where->embedded && where->rect.size.width > 1 &&
                   where->rect.size.height > 1;
        })) << "the tray icon was never embedded";

        // The hidden panel loads its page from the embedded table and asks
        // for the snapshot from the window it is in.
        ASSERT_TRUE(desktop.called("snapshot", "panel"));
        // The panel is the only window so far, so a call under another label would mean that calls
        // are assigned to the wrong window.
        for (const Call& c : desktop.calls()) {
            EXPECT_EQ(c.label, "panel");
            EXPECT_TRUE(c.local);
        }
        auto page = desktop.on_main([&]() -> base::Result<std::pair<std::string, bool>> {
            return desktop.backend().window_page(panel->id());
        });
        ASSERT_TRUE(page);
        // The relative page given in the options has been resolved to the app's own scheme, with
        // its fragment kept.
        EXPECT_EQ(page->first, "kiv://app/index.html#panel");
        EXPECT_TRUE(page->second);

        // A left click on the icon reports the icon's rectangle; the panel
        // opens under it and takes the focus.
        const int cx = where->rect.position.x + static_cast<int>(where->rect.size.width / 2);
        // The middle of the icon: a height of 24 at y 0 gives 12.
        const int cy = where->rect.position.y + static_cast<int>(where->rect.size.height / 2);
        input->click(cx, cy, 1);
        // The handler acts on the release, so the checks on the panel wait until that event has
        // been recorded.
        ASSERT_TRUE(test::wait_until([&] {
            for (const auto& e : desktop.tray_events()) {
                if (e.kind == ui::TrayEvent::Kind::click && e.button == ui::MouseButton::left &&
                    e.state == ui::ButtonState::up) {
                    return true;
                }
            }
            return false;
        }));
        // Each event must carry the same rectangle that was measured before the click, since the
        // panel is placed from it.
        for (const auto& e : desktop.tray_events()) {
            EXPECT_EQ(std::get<ui::PhysicalPosition>(e.rect.position), where->rect.position);
            EXPECT_EQ(std::get<ui::PhysicalSize>(e.rect.size), where->rect.size);
        }
        EXPECT_TRUE(test::wait_until([&] { return desktop.focused("panel"); }));
        EXPECT_TRUE(desktop.saw_window_event("panel", ui::WindowEvent::Kind::focused));
        auto at = panel->outer_position();
        ASSERT_TRUE(at);
        // Reads the screen through GDK, hence the trip to the main thread.
        const int width =
            desktop.on_main([]() -> base::Result<int> { return screen_width(); }).value();
        // The same sum as in the click handler, with 2 pixels of tolerance.
        EXPECT_NEAR(at->x, std::min(where->rect.position.x, width - 8 - 320), 2);
        EXPECT_NEAR(at->y, where->rect.position.y + where->rect.size.height + 4, 2);

        // The snapshot's reply reached the page: the panel shows its text.
        EXPECT_TRUE(desktop.eval_until("panel",
                                       std::string("String(document.body.innerText.includes('") +
                                           snapshot_marker + "'))",
                                       "true"));

        // Has to come before the posts below, or their replies could pass unrecorded.
        ASSERT_TRUE(desktop.watch_page("panel"));

        // A command the panel is not granted is refused, and one no window
        // has is unknown; the app's own refusals reach the page in order.
        desktop.post("panel", {{"kind", "invoke"},
                               {"id", 9001},
                               {"cmd", "pty_write"},
                               {"payload", nlohmann::json::object()}});
        desktop.post("panel", {{"kind", "invoke"},
                               {"id", 9002},
                               {"cmd", "no_such_command"},
                               {"payload", nlohmann::json::object()}});
        // Waiting by id lets both calls be posted first and looked up afterwards.
        nlohmann::json refused = desktop.reply("panel", 9001);
        // The default is the opposite of what is expected, so a reply without an "ok" field fails
        // too.
        EXPECT_EQ(refused.value("ok", true), false);
        EXPECT_EQ(refused.value("json", ""), "pty_write not allowed on window \"panel\"");
        nlohmann::json unknown = desktop.reply("panel", 9002);
        EXPECT_EQ(unknown.value("json", ""), "command no_such_command not found");
        // The reply has already arrived, so a call that had slipped through to the handler would
        // be in the list by now.
        for (const Call& c : desktop.calls()) {
            EXPECT_NE(c.command, "pty_write") << "a refused call reached the handler";
        }
        // A malformed message is refused at the bridge itself.
        auto bad = desktop.eval("panel", R"JS(
            window.webkit.messageHandlers.kiv.postMessage('{"kind":"invoke"}')
                .then(() => { window.__bad = 'accepted'; }, (e) => { window.__bad = String(e); });
            'ok'
        )JS");
        ASSERT_TRUE(bad);
        // The script returned 'ok' before its promise settled, so the outcome is left in
        // window.__bad and polled. Until then the text is "undefined", which does not match;
        // 'accepted' would not match either.
        EXPECT_TRUE(test::wait_until([&] {
            auto text = desktop.eval("panel", "String(window.__bad)");
            return text && text->find("no call id") != std::string::npos;
        }));

        // The page's security policy refuses an inline script.
        auto inline_ran = desktop.eval("panel", R"JS(
            (function () {
                window.__violations = [];
                document.addEventListener('securitypolicyviolation',
                    (e) => window.__violations.push(e.violatedDirective));
                const s = document.createElement('script');
                s.textContent = 'window.__inlineRan = true;';
                document.head.appendChild(s);
                return String(window.__inlineRan === true);
            })()
        )JS");
        ASSERT_TRUE(inline_ran) << inline_ran.error();
        // An inline script that is allowed runs while it is being appended, so the flag can be
        // read at once.
        EXPECT_EQ(*inline_ran, "false");
        // The violation event comes later than the script's return, so it is polled. The prefix
        // match also accepts the more specific directive "script-src-elem".
        EXPECT_TRUE(desktop.eval_until(
            "panel", "String(window.__violations.some((d) => d.startsWith('script-src')))",
            "true"));

        // Bytes travel both ways intact.
        const ui::Bytes sent = pattern(64 * 1024 + 3);
        // A "bytes" field in place of "payload" selects the echo's byte form. The 65539 bytes
        // leave a remainder of 1 when divided by 3, so the base64 text ends in padding, which is
        // thereby covered too.
        desktop.post("panel", {{"kind", "invoke"},
                               {"id", 9003},
                               {"cmd", "test_echo"},
                               {"bytes", ui::wire::base64_encode(sent)}});
        nlohmann::json echo = desktop.reply("panel", 9003);
        ASSERT_TRUE(echo.is_object());
        EXPECT_EQ(echo.value("ok", false), true);
        auto back = ui::wire::base64_decode(echo.value("bytes", ""));
        ASSERT_TRUE(back);
        // The two comparisons separate the directions: echoed() shows what reached the app, `back`
        // what returned to the page. If only this one fails, the way back is at fault.
        EXPECT_EQ(*back, sent);
        EXPECT_EQ(desktop.echoed(), sent);

        // Channel messages arrive in the order sent, before the reply that
        // was sent after them.
        desktop.post("panel", {{"kind", "invoke"},
                               {"id", 9004},
                               {"cmd", "test_echo"},
                               {"payload", {{"channel", {{"__kiv_channel", 77}}}}}});
        // Waiting for the reply first means that, with the order kept, the log read below already
        // holds every channel message. The channel has its own id, 77, apart from the call's 9004.
        ASSERT_TRUE(desktop.reply("panel", 9004).is_object());
        // Counts the JSON messages and is also the number the next one must carry, so a lost,
        // doubled or swapped message fails at once.
        int next = 0;
        bool bytes_seen = false;
        for (const auto& m : desktop.seen("panel")) {
            if (m.value("kind", "") == "channel" && m.value("id", 0) == 77) {
                if (m.contains("bytes")) {
                    // The bytes were sent after all 200 JSON messages, so by now each of those
                    // must have been counted.
                    EXPECT_EQ(next, 200);
                    auto bytes = ui::wire::base64_decode(m.value("bytes", ""));
                    ASSERT_TRUE(bytes);
                    EXPECT_EQ(*bytes, pattern(256));
                    bytes_seen = true;
                } else {
                    EXPECT_EQ(m["json"].value("n", -1), next);
                    EXPECT_EQ(m["json"].value("text", ""), "\u00fc\u2026\u2028</script>");
                    ++next;
                }
            }
            if (m.value("kind", "") == "reply" && m.value("id", 0) == 9004) {
                EXPECT_TRUE(bytes_seen) << "the reply overtook the channel";
            }
        }
        // The loop checks only messages that are there; this catches ones missing at the end.
        EXPECT_EQ(next, 200);
        EXPECT_TRUE(bytes_seen);

        desktop.screenshot("panel", "panel");

        // A click elsewhere takes the focus from the panel.
        input->click(40, 600, 1);
        EXPECT_TRUE(desktop.saw_window_event("panel", ui::WindowEvent::Kind::unfocused));

        // A right click opens the tray menu; the keyboard chooses the first
        // item that can be chosen (the status line cannot).
        input->click(cx, cy, 3);
        // The keys go to whatever holds the keyboard, so they must wait until the menu is really
        // open.
        ASSERT_TRUE(test::wait_until([&] {
            return desktop
                .on_main(
                    [&]() -> base::Result<bool> { return desktop.backend().tray_menu_open("kiv"); })
                .value();
        }));
        input->keys({"Down"});
        input->keys({"Return"});
        // Compared with the whole list, so a second or a different choice fails as well.
        EXPECT_TRUE(test::wait_until([&] {
            auto events = desktop.menu_events();
            return events == std::vector<std::string>{"hub.run"};
        }));
    });
}

// ---------------------------------------------------------------- windows

ui::WindowOptions settings_options() {
    ui::WindowOptions options;
    options.label = "settings";
    options.page = "index.html";
    options.title = "kiv Settings";
    options.inner_size = ui::LogicalSize{560, 660};
    options.min_inner_size = ui::LogicalSize{460, 420};
    options.center = true;
    // On here and off for the chat window, so windows are created with both settings.
    options.native_file_drop = true;
    options.on_media_capture = [](ui::MediaKind) {
        return ui::MediaDecision::deny;
    };
    return options;
}

TEST(GtkBackend, WindowsRulesShortcutsAndDialogs) {
    // Declared before the desktop so that they are destroyed after it: the chat window's rules
    // hold references to the mutex and the lists. The lock is needed because those rules run while
    // the driver thread reads.
    std::mutex rules_mutex;
    std::vector<std::string> navigations;
    std::vector<std::string> new_windows;
    Desktop desktop([](ui::AppBuilder& builder) {
        builder.app_menu([](ui::App& app) -> base::Result<ui::Menu> {
            // The shortcuts are written with Cmd; the chat window part below presses Ctrl+Shift
            // with the same key to reach them.
            auto settings = app.create_item(
                ui::MenuItemSpec::plain("settings", "Settings\u2026", true, "Cmd+,"));
            auto chat = app.create_item(
                ui::MenuItemSpec::plain("chat.new", "New Chat Window", true, "Cmd+N"));
            auto copy = app.create_item(ui::MenuItemSpec::standard(ui::PredefinedItem::copy));
            if (!settings || !chat || !copy) {
                return base::fail("the app menu's items could not be made");
            }
            auto file = app.create_menu({*settings, *chat, *copy});
            if (!file) {
                return file;
            }
            // The items sit in a menu of their own, which becomes the "File" entry of the bar
            // returned below.
            auto sub = app.create_submenu("File", *file);
            if (!sub) {
                return std::move(sub).take_error();
            }
            return app.create_menu({*sub});
        });
    });
    ASSERT_TRUE(desktop.ready());
    auto input = test::XInput::open();
    ASSERT_NE(input, nullptr);

    desktop.run([&] {
        ui::App& app = desktop.app();
        // The first close request is refused, the second goes through.
        auto requests = std::make_shared<int>(0);
        // The counter is shared with the handler, which can live longer than the driver's locals.
        // It goes up only for close requests, because && skips the increment for other events.
        auto settings = app.create_window(
            settings_options(), [requests](const ui::Window&, ui::WindowEvent& e) {
                if (e.kind() == ui::WindowEvent::Kind::close_requested && ++*requests == 1) {
                    e.prevent_close();
                }
            });
        ASSERT_TRUE(settings) << settings.error();
        ASSERT_TRUE(desktop.called("snapshot", "settings"));
        EXPECT_TRUE(test::wait_until([&] { return desktop.focused("settings"); }));
        desktop.screenshot("settings", "settings");

        ui::WindowOptions chat;
        chat.label = "chat-1";
        chat.page = "index.html#chat";
        chat.title = "kiv";
        chat.inner_size = ui::LogicalSize{1000, 680};
        chat.min_inner_size = ui::LogicalSize{480, 320};
        chat.background_color = ui::Rgba{5, 7, 26, 255};
        chat.native_file_drop = false;
        // The return value decides whether the page may go there. The address is recorded first,
        // so a refused one can be seen by the test as well.
        chat.on_navigation = [&app, &rules_mutex, &navigations](const std::string& url) {
            std::lock_guard lock(rules_mutex);
            navigations.push_back(url);
            return app.is_app_content(url);
        };
        // Refuses each new window and only notes the address that was asked for.
        chat.on_new_window = [&rules_mutex, &new_windows](const std::string& url) {
            std::lock_guard lock(rules_mutex);
            new_windows.push_back(url);
            return false;
        };
        auto chat_window = app.create_window(chat);
        ASSERT_TRUE(chat_window) << chat_window.error();
        // The scripts below change the page's state, so the page must have finished loading first
        // or they could be lost with it.
        ASSERT_TRUE(desktop.eval_until("chat-1", "location.href + ' ' + document.readyState",
                                       "kiv://app/index.html#chat complete"));

        // Leaving the app's content is cancelled, and so is a new window
        // the user's click asks for.
        auto left = desktop.eval("chat-1", R"JS(
            window.__stay = 'still here';
            window.addEventListener('mousedown', () => {
                window.open('kiv://app/index.html#chat', '_blank');
            }, true);
            location.href = 'https://example.invalid/';
            'ok'
        )JS");
        // The window is opened from a mousedown listener because browsers commonly tie window.open
        // to a real user action; the click that triggers it follows below.
        ASSERT_TRUE(left);
        EXPECT_TRUE(test::wait_until([&] {
            std::lock_guard lock(rules_mutex);
            // Searched for rather than compared with the whole list, which may also hold loads of
            // the app's own page.
            return std::find(navigations.begin(), navigations.end(), "https://example.invalid/") !=
                   navigations.end();
        }));
        ASSERT_TRUE(chat_window->set_focus());
        ASSERT_TRUE(test::wait_until([&] { return desktop.focused("chat-1"); }));
        auto corner = chat_window->outer_position();
        ASSERT_TRUE(corner);
        // 200 pixels in from the outer corner lies well inside a window of 1000 x 680.
        input->click(corner->x + 200, corner->y + 200, 1);
        EXPECT_TRUE(test::wait_until([&] {
            std::lock_guard lock(rules_mutex);
            return new_windows == std::vector<std::string>{"kiv://app/index.html#chat"};
        }));
        // Set on the old page's window object, so it would be gone if the page had been replaced.
        EXPECT_TRUE(desktop.eval_until("chat-1", "String(window.__stay)", "still here"));
        // The settings window and the chat window; a third would be the one that was refused.
        EXPECT_EQ(app.windows().size(), 2u);
        auto chat_page = desktop.on_main([&]() -> base::Result<std::pair<std::string, bool>> {
            return desktop.backend().window_page(chat_window->id());
        });
        ASSERT_TRUE(chat_page);
        EXPECT_EQ(chat_page->first, "kiv://app/index.html#chat");

        // In a chat window Ctrl+N belongs to the page (the terminal);
        // the app's shortcut is Ctrl+Shift+N.
        ASSERT_TRUE(chat_window->set_focus());
        ASSERT_TRUE(test::wait_until([&] { return desktop.focused("chat-1"); }));
        // Listens in the capture phase, ahead of the page's own handlers, and notes only keys
        // pressed with Ctrl, leaving out the modifiers themselves: "n" for Ctrl+N, "shift+n" with
        // Shift.
        ASSERT_TRUE(desktop.eval("chat-1", R"JS(
            window.__keys = [];
            window.addEventListener('keydown', (e) => {
                if (e.ctrlKey && e.key !== 'Control' && e.key !== 'Shift') window.__keys.push((e.shiftKey ? 'shift+' : '') + e.key.toLowerCase());
            }, true);
            'ok'
        )JS"));
        input->keys({"Control_L", "n"});
        EXPECT_TRUE(desktop.eval_until("chat-1", "window.__keys.join(',')", "n"));
        // Asked only after the page has seen the key, so the key press has been dealt with by
        // then.
        EXPECT_TRUE(desktop.menu_events().empty());
        input->keys({"Control_L", "Shift_L", "n"});
        EXPECT_TRUE(test::wait_until(
            [&] { return desktop.menu_events() == std::vector<std::string>{"chat.new"}; }));
        input->keys({"Control_L", "Shift_L", "comma"});
        EXPECT_TRUE(test::wait_until([&] {
            // The list keeps growing, so the earlier "chat.new" is still in front.
            return desktop.menu_events() == std::vector<std::string>{"chat.new", "settings"};
        }));
        EXPECT_TRUE(desktop.saw_window_event("chat-1", ui::WindowEvent::Kind::focused));

        // A message dialog answers through the app, without blocking it.
        auto answers = std::make_shared<std::promise<ui::DialogAnswer>>();
        ui::MessageDialog question;
        question.kind = ui::MessageKind::warning;
        question.title = "Quit kiv?";
        question.text = "Quitting kiv also stops the hub.";
        question.buttons = {"Quit kiv", "Cancel"};
        ASSERT_TRUE(
            app.show_message(question, [answers](ui::DialogAnswer a) { answers->set_value(a); }));
        // The dialog may not be up yet, so the click is tried until it succeeds. The wait stops at
        // the first success, and a second answer would throw, since a promise can be set only
        // once.
        EXPECT_TRUE(test::wait_until([&] {
            return desktop
                .on_main([&]() -> base::Status {
                    return desktop.backend().click_dialog_button("Quit kiv");
                })
                .ok();
        }));
        // The future may be taken after the promise has been set; the answer is kept for it.
        auto answered = answers->get_future();
        ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
        ui::DialogAnswer answer = answered.get();
        EXPECT_EQ(answer.button, std::optional<std::string>("Quit kiv"));
        EXPECT_TRUE(answer.confirmed);

        auto dismissed = std::make_shared<std::promise<ui::DialogAnswer>>();
        ui::MessageDialog note;
        note.title = "Hub log";
        note.text = "The hub is not set up yet.";
        ASSERT_TRUE(
            app.show_message(note, [dismissed](ui::DialogAnswer a) { dismissed->set_value(a); }));
        // An empty button name stands for closing the dialog without choosing a button, so the
        // answer must name none and count as not confirmed.
        EXPECT_TRUE(test::wait_until([&] {
            return desktop
                .on_main(
                    [&]() -> base::Status { return desktop.backend().click_dialog_button(""); })
                .ok();
        }));
        auto closed = dismissed->get_future();
        ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
        ui::DialogAnswer none = closed.get();
        EXPECT_FALSE(none.button);
        EXPECT_FALSE(none.confirmed);

        // The window manager's close button: refused once, then the window
        // goes and its destroyed event follows.
        auto xid = desktop.on_main([&]() -> base::Result<unsigned long> {
            return desktop.backend().window_xid(settings->id());
        });
        // The id is dereferenced only if the call succeeded, and 0 is no valid X window.
        ASSERT_TRUE(xid && *xid != 0);
        input->request_close(*xid);
        // The first request must have been seen before the window is checked and the second is
        // sent; otherwise "still there" could just mean that nothing had happened yet.
        EXPECT_TRUE(desktop.saw_window_event("settings", ui::WindowEvent::Kind::close_requested));
        EXPECT_TRUE(app.get_window("settings").has_value());
        input->request_close(*xid);
        EXPECT_TRUE(desktop.saw_window_event("settings", ui::WindowEvent::Kind::destroyed));
        EXPECT_FALSE(app.get_window("settings").has_value());
        // The handle outlives its window and can still be asked, but must not report it as
        // visible.
        EXPECT_FALSE(settings->is_visible());

        // Monitors come with their work areas; the tray host's strip is not
        // part of it.
        auto monitors = app.monitors();
        ASSERT_TRUE(monitors);
        // An ASSERT, because the lines below index the first monitor.
        ASSERT_FALSE(monitors->empty());
        EXPECT_GT((*monitors)[0].size.width, 0u);
        EXPECT_GE((*monitors)[0].scale_factor, 1.0);
        EXPECT_TRUE(app.set_activation_policy(ui::ActivationPolicy::accessory));
    });
}

// Works on a bare backend without building or running an app, so everything here happens on the
// test's own thread.
TEST(GtkBackend, OpensThroughTheSystemOpenerAndGivesWindowsTheAppIcon) {
    gtk::GtkBackend::Options options;
    options.content = embedded_content();
    auto made = gtk::GtkBackend::create(std::move(options));
    ASSERT_TRUE(made.ok()) << made.error();
    gtk::GtkBackend& backend = **made;

    // The system opener refuses an address that a NUL would cut short.
    const base::Status url = backend.open_url(std::string("file:///tmp/a\0b", 15));
    // The length of 15 keeps the NUL and the "b" behind it in the string; built from the literal
    // alone, it would end after 13 characters and hold no NUL to refuse.
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), "the address holds a NUL character");

    // Every window has the app's icon, at the sizes window lists and
    // switchers ask for.
    GList* icons = gtk_window_get_default_icon_list();
    std::vector<int> sizes;
    for (GList* l = icons; l != nullptr; l = l->next) {
        GdkPixbuf* icon = GDK_PIXBUF(l->data);
        EXPECT_EQ(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
        sizes.push_back(gdk_pixbuf_get_width(icon));
    }
    // Frees only the list; the pixbufs in it still belong to GTK.
    g_list_free(icons);
    // Compares the order too: the icons must be listed from the smallest to the largest, with no
    // size missing or extra.
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128, 256}));
}

} // namespace
} // namespace kiv
