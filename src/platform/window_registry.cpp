/*
 * Keeps the list of live windows, turns backend reports into window events, and passes messages to
 * the pages. A window enters the list before the backend builds it and leaves through `remove`, or
 * through `take_all` when the app ends. Handlers and hooks run with no lock held, on copies of the
 * records, so they may call back into the registry. A page number that rises with each load tells
 * messages for the current document from those for an earlier one. One mutex guards the window
 * list, another the objects kept until a page takes its message.
 */
#include "platform/window_registry.h"

#include <algorithm>

namespace kiv::platform::ui {

namespace {

base::Error window_gone(const std::string& label) {
    return base::fail("the window " + label + " is gone");
}

} // namespace

WindowRegistry::WindowRegistry(App& app, Backend& backend, IdSource& ids,
                               WindowEventHandler on_event, Hooks hooks)
    : app_(app), backend_(backend), ids_(ids), on_event_(std::move(on_event)),
      hooks_(std::move(hooks)) {}

// Returns a copy, so the caller can go on using the label and handler after the lock is released
// and even after the window has left the list.
std::optional<WindowRegistry::Record> WindowRegistry::record(WindowId id) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        if (w.id == id) {
            return w;
        }
    }
    return std::nullopt;
}

std::optional<WindowRegistry::PageOf> WindowRegistry::page_of(WindowId id) const {
    auto found = record(id);
    if (!found) {
        return std::nullopt;
    }
    return PageOf{found->label, found->page};
}

base::Result<Window> WindowRegistry::create(WindowOptions options, WindowEventHandler handler) {
    // The lambda captures locals by reference, which works because `call_on_main` returns its
    // result before `create` does.
    return app_.call_on_main([&]() -> base::Result<Window> {
        if (hooks_.exiting()) {
            return base::fail("the app is quitting");
        }
        if (!valid_name(options.label)) {
            return base::fail("invalid window label: \"" + options.label + "\"");
        }
        // Taken before the duplicate check, so a refused label still uses up an id. Ids need not
        // be consecutive.
        const WindowId id = ids_.next();
        {
            std::lock_guard lock(mutex_);
            for (const auto& w : windows_) {
                if (w.label == options.label) {
                    return base::fail("a window labelled " + options.label + " exists already");
                }
            }
            // The check and the insertion share one lock scope, so two windows can't both claim a
            // label. The page count starts at 1, before any load is reported.
            windows_.push_back(Record{id, options.label, std::move(handler), 1});
        }
        // Before the backend makes it: the backend may report the window
        // shown while it makes it.
        hooks_.opened(id, options.visible);
        if (auto made = backend_.create_window(id, options); !made) {
            // Undoes the insertion and runs the `closed` hook, which balances the `opened` call
            // above. No destroyed event is sent, as the caller gets the error instead.
            remove(id);
            return std::move(made).take_error();
        }
        return Window(app_.weak_from_this(), id, options.label);
    });
}

std::optional<Window> WindowRegistry::get(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        if (w.label == label) {
            return Window(app_.weak_from_this(), w.id, w.label);
        }
    }
    return std::nullopt;
}

std::vector<Window> WindowRegistry::all() const {
    std::vector<Window> out;
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        out.emplace_back(app_.weak_from_this(), w.id, w.label);
    }
    return out;
}

void WindowRegistry::remove(WindowId id) {
    {
        std::lock_guard lock(mutex_);
        windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                      [id](const Record& w) { return w.id == id; }),
                       windows_.end());
    }
    // Called after the list lock is released, when lookups no longer find the window. A hook that
    // reads the registry therefore sees it gone and doesn't deadlock on the mutex.
    hooks_.closed(id);
    // Whatever the page had not taken went with the window.
    std::map<std::uint64_t, std::shared_ptr<void>> gone;
    // `gone` is declared before this lock and so destroyed after it: whatever runs when the held
    // objects are released runs outside the mutex. Keep that order.
    std::lock_guard lock(in_page_mutex_);
    if (auto it = in_page_.find(id); it != in_page_.end()) {
        gone.swap(it->second);
        in_page_.erase(it);
    }
}

std::vector<WindowId> WindowRegistry::take_all() {
    std::vector<Record> closing;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the list in one step, and the records with their handlers are destroyed
        // after the lock is released.
        closing.swap(windows_);
    }
    std::vector<WindowId> out;
    for (const Record& w : closing) {
        out.push_back(w.id);
    }
    return out;
}

// The window's own handler first, then the app-wide one.
void WindowRegistry::deliver_event(const Record& record, WindowEvent& event) {
    // Both handlers get the same event object, so a refusal set by the first is still set when the
    // second runs, and the second is called even then.
    Window window(app_.weak_from_this(), record.id, record.label);
    if (record.handler) {
        run_handler_safely("window", [&] { record.handler(window, event); });
    }
    if (on_event_) {
        run_handler_safely("window", [&] { on_event_(window, event); });
    }
}

// The record is captured by value because for a destroyed event it has already left the list by
// the time the task runs.
void WindowRegistry::deliver_event_later(const Record& record, WindowEvent::Kind kind) {
    (void)app_.post([this, record, kind] {
        WindowEvent event(kind);
        deliver_event(record, event);
        if (kind == WindowEvent::Kind::destroyed && !hooks_.exiting()) {
            bool none_left;
            {
                std::lock_guard lock(mutex_);
                // Read when the task runs, not when the window went: a window created in between
                // makes the list non-empty and the hook is not called.
                none_left = windows_.empty();
            }
            if (none_left) {
                hooks_.last_window_gone();
            }
        }
    });
}

void WindowRegistry::close_requested(WindowId id) {
    auto found = record(id);
    if (!found) {
        return;
    }
    WindowEvent event(WindowEvent::Kind::close_requested);
    // Delivered at once rather than queued, since the refusal must be known before the window is
    // destroyed.
    deliver_event(*found, event);
    // Looked up again because a handler may itself have destroyed the window; going on would
    // destroy it and announce it twice.
    if (event.close_prevented() || !record(id)) {
        return;
    }
    if (backend_.destroy_window(id)) {
        remove(id);
        deliver_event_later(*found, WindowEvent::Kind::destroyed);
    }
}

base::Status WindowRegistry::close(WindowId id, const std::string& label) {
    // Gives the caller an early error. The queued task looks the id up again, so a window that
    // goes in the meantime is ignored there.
    if (!record(id)) {
        return window_gone(label);
    }
    return app_.post([this, id] { close_requested(id); });
}

base::Status WindowRegistry::destroy(WindowId id, const std::string& label) {
    return app_.call_on_main([&]() -> base::Status {
        auto found = record(id);
        if (!found) {
            return window_gone(label);
        }
        // If the backend fails, the record stays and the window remains usable through its
        // handles.
        if (auto done = backend_.destroy_window(id); !done) {
            return done;
        }
        remove(id);
        deliver_event_later(*found, WindowEvent::Kind::destroyed);
        return {};
    });
}

void WindowRegistry::destroyed(WindowId id) {
    // For a window that went without the registry asking. An id already removed finds no record,
    // so no second event follows.
    if (auto found = record(id)) {
        remove(id);
        deliver_event_later(*found, WindowEvent::Kind::destroyed);
    }
}

void WindowRegistry::focus_changed(WindowId id, bool focused) {
    if (auto found = record(id)) {
        deliver_event_later(*found,
                            focused ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused);
    }
}

void WindowRegistry::page_loaded(WindowId id) {
    std::optional<std::uint64_t> page;
    {
        std::lock_guard lock(mutex_);
        for (auto& w : windows_) {
            if (w.id == id) {
                // A reload moves the window to a new page number: the first reported load turns 1
                // into 2, and messages addressed to page 1 are refused from then on.
                page = ++w.page;
            }
        }
    }
    if (page) {
        hooks_.page_loaded(id, *page);
    }
}

base::Status WindowRegistry::send_to_page(WindowId window, std::uint64_t page,
                                          PageMessage message) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const Record& w) { return w.id == window; });
        // Tells the sender at once about a page that has gone. Success means queued, not
        // delivered, because the page may still change before the task runs; `deliver_to_page`
        // checks again.
        if (it == windows_.end() || it->page != page) {
            return base::fail("the page is gone");
        }
    }
    return app_.post([this, window, page, message = std::move(message)]() mutable {
        deliver_to_page(window, page, std::move(message));
    });
}

void WindowRegistry::deliver_to_page(WindowId window, std::uint64_t page, PageMessage message) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const Record& w) { return w.id == window; });
        if (it == windows_.end() || it->page != page) {
            return; // the page went while the message waited
        }
    }
    // Kept before the hand-over: a backend may report the page took it
    // before deliver_to_page returns.
    {
        std::lock_guard lock(in_page_mutex_);
        // Every message gets a serial, but only one with something to hold gets an entry in the
        // map.
        message.serial = next_serial_++;
        if (message.until_taken) {
            in_page_[window].emplace(message.serial, std::move(message.until_taken));
        }
    }
    if (!backend_.deliver_to_page(window, message)) {
        page_took(window, message.serial); // refused: nothing waits for the page
        return;
    }
    if (!message.carries_state_of.empty()) {
        hooks_.state_replied(window, page, message.carries_state_of);
    }
}

void WindowRegistry::page_took(WindowId window, std::uint64_t serial) {
    // Declared before the lock so that it is destroyed after the unlock. An unknown serial is
    // ignored, which covers messages that held nothing and windows already removed.
    std::shared_ptr<void> taken; // let go outside the lock
    std::lock_guard lock(in_page_mutex_);
    auto it = in_page_.find(window);
    if (it == in_page_.end()) {
        return;
    }
    if (auto held = it->second.find(serial); held != it->second.end()) {
        taken = std::move(held->second);
        it->second.erase(held);
    }
}

} // namespace kiv::platform::ui
