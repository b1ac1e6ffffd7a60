/*
 * Keeps, for each open window, the listeners of its current page and the latest-only state it has
 * or still waits for, all under one mutex. Pages register through listen, and the emit calls match
 * events against those records and post the sending to the app's task queue. A plain event is sent
 * once per matching listener, while a latest-only event keeps just its newest payload and is held
 * back while the window is hidden. Messages leave through the window registry after the mutex is
 * released, tagged with the page number they were meant for. A window must be opened here before
 * its page loads or listens, since unknown windows are ignored.
 */
#include "platform/event_bus.h"

#include <algorithm>

#include "platform/app.h"
#include "platform/app_parts.h"
#include "platform/ipc_args.h"
#include "platform/window_registry.h"

namespace kiv::platform::ui {

namespace {

base::Status check_event_name(std::string_view event) {
    if (!valid_name(event)) {
        return base::fail("invalid event name: \"" + std::string(event) + "\"");
    }
    return {};
}

// A whole-number argument (a handler or listener id), or none when the call
// has been rejected for it.
std::optional<std::uint64_t> id_arg(Invocation& call, std::string_view key, std::string_view what) {
    auto value = args::require(call, key);
    if (!value) {
        call.responder().reject(value.error());
        return std::nullopt;
    }
    // A value that is present but no whole number is rejected here, and the empty optional
    // returned below tells the caller that the call is already answered.
    auto number = json_u64(**value);
    if (!number) {
        call.responder().reject(
            args::invalid_arg(call, key, args::invalid_type(**value, what)).message);
    }
    return number;
}

} // namespace

EventBus::EventBus(App& app, WindowRegistry& windows) : app_(app), windows_(windows) {}

void EventBus::window_opened(WindowId window, bool visible) {
    std::lock_guard lock(mutex_);
    // Creates the record with page number 1, or only updates the visibility if the window already
    // has one.
    PageEvents& events = pages_[window];
    events.visible = visible;
}

void EventBus::page_loaded(WindowId window, std::uint64_t page) {
    std::lock_guard lock(mutex_);
    // A new page starts with no listeners and no remembered state, since handler ids and delivered
    // payloads belonged to the page before it. next_listener is left running, so an id from the
    // old page is not given out again in this window.
    if (auto it = pages_.find(window); it != pages_.end()) {
        it->second.page = page;
        it->second.listeners.clear();
        it->second.latest.clear();
    }
}

void EventBus::window_closed(WindowId window) {
    std::lock_guard lock(mutex_);
    pages_.erase(window);
}

void EventBus::clear() {
    std::lock_guard lock(mutex_);
    pages_.clear();
}

void EventBus::visibility_changed(WindowId window, bool visible) {
    {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(window);
        // A repeated report changes nothing, so only a real switch from hidden to shown leads to a
        // flush.
        if (it == pages_.end() || it->second.visible == visible) {
            return;
        }
        it->second.visible = visible;
    }
    // At once, not posted: the page gets the newest state before the
    // window is drawn.
    if (visible) {
        // Runs after the block above has released the mutex, because flush_latest locks it again
        // and std::mutex is not recursive.
        flush_latest(window);
    }
}

base::Status EventBus::emit(std::string_view event, std::string payload_json) {
    KIV_TRY(check_event_name(event));
    struct Target {
        WindowId window;
        std::uint64_t page;
        std::uint64_t handler;
        std::uint64_t listener;
    };
    // The targets are fixed now, under the lock, in window order and then in the order of
    // registration. A listener added after this point does not hear the event, even if the posted
    // task has not run yet.
    std::vector<Target> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [window, events] : pages_) {
            for (const auto& l : events.listeners) {
                if (l.event == event) {
                    targets.push_back({window, events.page, l.handler, l.id});
                }
            }
        }
    }
    if (targets.empty()) {
        return {};
    }
    return app_.post([this, targets = std::move(targets), event = std::string(event),
                      payload = std::move(payload_json)] {
        for (const Target& t : targets) {
            PageMessage message;
            message.kind = PageMessage::Kind::event;
            message.id = t.handler;
            message.listener = t.listener;
            message.event = event;
            message.body = payload;
            // The page number comes from the time of the emit, so the registry can tell a message
            // for an earlier page from one for the page now loaded.
            windows_.deliver_to_page(t.window, t.page, std::move(message));
        }
    });
}

base::Status EventBus::emit_latest(std::string_view event, std::string payload_json) {
    KIV_TRY(check_event_name(event));
    std::vector<WindowId> due;
    {
        std::lock_guard lock(mutex_);
        for (auto& [window, events] : pages_) {
            // A page without a listener for the event gets no entry, so nothing is stored for it
            // and a later listener does not receive this payload.
            if (std::none_of(events.listeners.begin(), events.listeners.end(),
                             [&](const Listener& l) { return l.event == event; })) {
                continue;
            }
            auto it = events.latest.find(event);
            if (it == events.latest.end()) {
                it = events.latest.emplace(std::string(event), LatestEvent{}).first;
            }
            LatestEvent& latest = it->second;
            // Example: the page has "1", "2" waits while the window is hidden, and then "1" is
            // emitted again. Dropping the waiting "2" leaves the page correct without sending
            // anything.
            if (latest.delivered == payload_json) {
                latest.waiting.reset(); // what the page has is the newest
                continue;
            }
            latest.waiting = payload_json;
            // A burst of emissions posts one flush per event and page: later ones only replace the
            // waiting payload, and the flush sends whatever is newest when it runs. A hidden
            // window posts nothing, and visibility_changed picks the payload up when it is shown.
            if (events.visible && !latest.flush_posted) {
                latest.flush_posted = true;
                due.push_back(window);
            }
        }
    }
    if (due.empty()) {
        return {};
    }
    return app_.post([this, due = std::move(due)] {
        for (WindowId window : due) {
            flush_latest(window);
        }
    });
}

// Main thread: hands every waiting latest-only event of a shown window to
// its page.
void EventBus::flush_latest(WindowId window) {
    // Messages are gathered under the lock and sent after it, so the registry is not called while
    // the mutex is held.
    std::vector<PageMessage> out;
    std::uint64_t page = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(window);
        if (it == pages_.end()) {
            return;
        }
        PageEvents& events = it->second;
        page = events.page;
        for (auto& [event, latest] : events.latest) {
            // Cleared even when nothing can be sent, so that an emission after the window was
            // hidden and shown again can post a new flush.
            latest.flush_posted = false;
            if (!events.visible || !latest.waiting) {
                continue;
            }
            for (const Listener& l : events.listeners) {
                if (l.event != event) {
                    continue;
                }
                PageMessage message;
                message.kind = PageMessage::Kind::event;
                message.id = l.handler;
                message.listener = l.id;
                message.event = event;
                message.body = *latest.waiting;
                message.latest_only = true;
                out.push_back(std::move(message));
            }
            latest.delivered = std::move(latest.waiting);
            // Moving from an optional leaves it engaged with a moved-from string, so without this
            // reset the next flush would send that leftover.
            latest.waiting.reset();
        }
    }
    // Through the counting hand-over, so the backend's reports of what the
    // page took stay in step with the chat output waiting behind them.
    for (PageMessage& message : out) {
        windows_.deliver_to_page(window, page, std::move(message));
    }
}

void EventBus::state_replied(WindowId window, std::uint64_t page, const std::string& event) {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(window);
    // A reply meant for an earlier page says nothing about what the current one shows.
    if (it == pages_.end() || it->second.page != page) {
        return;
    }
    // The reply may be older than the last event the page got: the page
    // shows it now, so the next emission is sent even when equal to that
    // event.
    if (auto latest = it->second.latest.find(event); latest != it->second.latest.end()) {
        latest->second.delivered.reset();
    }
}

void EventBus::listen(Invocation& call) {
    auto event = args::text(call, "event");
    if (!event) {
        call.responder().reject(event.error());
        return;
    }
    if (!valid_name(*event)) {
        call.responder().reject(args::invalid_arg(call, "event", "invalid event name").message);
        return;
    }
    // id_arg has already rejected the call when it returns nothing, so a second answer must not be
    // given here.
    auto handler_id = id_arg(call, "handler", "a callback id");
    if (!handler_id) {
        return;
    }
    // Stays 0 when the calling page is no longer the window's current one. Real ids start at 1, so
    // 0 matches no listener in a later unlisten.
    std::uint64_t listener = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(call.window().id());
        if (it != pages_.end() && it->second.page == call.page()) {
            PageEvents& events = it->second;
            listener = events.next_listener++;
            events.listeners.push_back(Listener{listener, *event, *handler_id});
            // A new listener hears the next state even when it equals what
            // the page had.
            if (auto latest = events.latest.find(*event); latest != events.latest.end()) {
                latest->second.delivered.reset();
            }
        }
    }
    call.responder().resolve(listener);
}

void EventBus::unlisten(Invocation& call) {
    auto number = id_arg(call, "eventId", "an event id");
    if (!number) {
        return;
    }
    const std::uint64_t id = *number;
    {
        std::lock_guard lock(mutex_);
        auto it = pages_.find(call.window().id());
        if (it != pages_.end() && it->second.page == call.page()) {
            // An unknown id, or one already removed, erases nothing, and the call still resolves.
            std::erase_if(it->second.listeners, [id](const Listener& l) { return l.id == id; });
        }
    }
    call.responder().resolve(nullptr);
}

} // namespace kiv::platform::ui
