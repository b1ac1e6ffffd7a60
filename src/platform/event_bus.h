#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/ipc.h"
#include "platform/ui_types.h"

namespace kiv::platform::ui {

class App;
class WindowRegistry;

// The events the app sends to its pages: which page listens for what, and
// for latest-only events what each page has and what waits for it.
class EventBus {
public:
    EventBus(App& app, WindowRegistry& windows);

    // See App::emit and App::emit_latest. Only queue.
    base::Status emit(std::string_view event, std::string payload_json);
    base::Status emit_latest(std::string_view event, std::string payload_json);

    // Main thread: the framework commands that follow and stop following
    // an event.
    void listen(Invocation& call);
    void unlisten(Invocation& call);

    // Main thread: what the window registry and the backend report.
    void window_opened(WindowId window, bool visible);
    void page_loaded(WindowId window, std::uint64_t page);
    void window_closed(WindowId window);
    void visibility_changed(WindowId window, bool visible);
    // A reply carrying the whole state of `event` was handed to the page.
    void state_replied(WindowId window, std::uint64_t page, const std::string& event);
    // The app ends: no page hears anything more.
    void clear();

private:
    struct Listener {
        std::uint64_t id = 0;
        std::string event;
        std::uint64_t handler = 0;
    };
    // One latest-only event of one page: what the page has, and what waits.
    struct LatestEvent {
        std::optional<std::string> delivered;
        std::optional<std::string> waiting;
        bool flush_posted = false;
    };
    // What one window's current page listens for.
    struct PageEvents {
        std::uint64_t page = 1;
        bool visible = false;
        std::vector<Listener> listeners;
        std::uint64_t next_listener = 1;
        std::map<std::string, LatestEvent, std::less<>> latest;
    };

    void flush_latest(WindowId window);

    App& app_;
    WindowRegistry& windows_;

    std::mutex mutex_;
    // By window; window numbers grow, so this is the order they were made.
    std::map<WindowId, PageEvents> pages_;
};

} // namespace kiv::platform::ui
