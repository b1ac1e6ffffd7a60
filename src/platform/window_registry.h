#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/app.h"
#include "platform/app_parts.h"
#include "platform/backend.h"
#include "platform/ipc.h"
#include "platform/window.h"

namespace kiv::platform::ui {

// The app's windows and the pages they show: which windows exist, their
// events, and the messages handed to their pages.
class WindowRegistry {
public:
    // What the rest of the app learns of the windows. The window hooks run
    // on the main thread, outside the registry's lock.
    struct Hooks {
        // While the app ends no window is made, and the last one going
        // asks for nothing.
        std::function<bool()> exiting;
        // After the destroyed event of the last window.
        std::function<void()> last_window_gone;
        std::function<void(WindowId, bool visible)> opened;
        std::function<void(WindowId, std::uint64_t page)> page_loaded;
        std::function<void(WindowId)> closed;
        // Main thread, right after a reply that carries the whole state of
        // the latest-only `event` was handed to the page.
        std::function<void(WindowId, std::uint64_t page, const std::string& event)> state_replied;
    };
    // The window a call came from, with the document it shows now.
    struct PageOf {
        std::string label;
        std::uint64_t page = 0;
    };

    WindowRegistry(App& app, Backend& backend, IdSource& ids, WindowEventHandler on_event,
                   Hooks hooks);

    base::Result<Window> create(WindowOptions options, WindowEventHandler handler);
    std::optional<Window> get(std::string_view label) const;
    std::vector<Window> all() const;
    std::optional<PageOf> page_of(WindowId id) const;

    // Runs `op` on the main thread while the window exists.
    template <class R>
    R call(WindowId id, const std::string& label, std::function<R(Backend&)> op);
    // Only queues the close request.
    base::Status close(WindowId id, const std::string& label);
    base::Status destroy(WindowId id, const std::string& label);

    // Only queues; "the page is gone" unless `page` is the window's current one.
    base::Status send_to_page(WindowId window, std::uint64_t page, PageMessage message);
    // Main thread.
    void deliver_to_page(WindowId window, std::uint64_t page, PageMessage message);

    // Main thread, from the backend.
    void close_requested(WindowId id);
    void destroyed(WindowId id);
    void focus_changed(WindowId id, bool focused);
    void page_loaded(WindowId id);
    // The page took the message handed over with this serial.
    void page_took(WindowId window, std::uint64_t serial);

    // Main thread, the app ending: forgets every window (no events, no
    // hooks) and returns them, for the backend to destroy.
    std::vector<WindowId> take_all();

private:
    struct Record {
        WindowId id = 0;
        std::string label;
        WindowEventHandler handler;
        std::uint64_t page = 1;
    };

    std::optional<Record> record(WindowId id) const;
    void remove(WindowId id);
    void deliver_event(const Record& record, WindowEvent& event);
    void deliver_event_later(const Record& record, WindowEvent::Kind kind);

    App& app_;
    Backend& backend_;
    IdSource& ids_;
    WindowEventHandler on_event_;
    Hooks hooks_;

    mutable std::mutex mutex_;
    std::vector<Record> windows_;

    // Per window, by serial, the until_taken of each message the backend
    // holds for its page, let go when the page took that message.
    std::mutex in_page_mutex_;
    std::uint64_t next_serial_ = 1;
    std::map<WindowId, std::map<std::uint64_t, std::shared_ptr<void>>> in_page_;
};

template <class R>
R WindowRegistry::call(WindowId id, const std::string& label, std::function<R(Backend&)> op) {
    return app_.call_on_main([&]() -> R {
        if (!record(id)) {
            return R(base::fail("the window " + label + " is gone"));
        }
        return op(backend_);
    });
}

} // namespace kiv::platform::ui
