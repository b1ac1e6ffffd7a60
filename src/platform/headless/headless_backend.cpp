/*
 * Simulates a window system in memory, so an app can run without a display. Calls from the app
 * pass check(), which records calls off the main thread and injects planned failures, then change
 * maps of windows, menus, trays and dialogs. Driving calls from a test go through drive() onto the
 * event loop, change the same state and report to the app through host_. Two locks split the work:
 * loop_mutex_ guards the task queue and loop flags, mutex_ guards the simulated state. Host
 * callbacks and page rules run with mutex_ released, and attach() must come first because it sets
 * both host_ and the main thread.
 */
#include "platform/headless/headless_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include "platform/ipc_wire.h"

namespace kiv::platform::headless {

namespace {

std::int32_t to_px(double logical, double scale) {
    return static_cast<std::int32_t>(std::lround(logical * scale));
}

// Clamped before the cast, because a negative size has no unsigned form: -5 gives 0, while 100 at
// scale 1.25 gives 125.
std::uint32_t to_px_size(double logical, double scale) {
    return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical) * scale));
}

base::Error no_window(ui::WindowId id) {
    return base::fail("no window " + std::to_string(id) + " in the headless backend");
}

} // namespace

// Parsing with exceptions off turns malformed text into nlohmann's discarded value, not a throw. A
// body that is not text gives JSON null, so callers can tell the two apart with is_discarded().
nlohmann::json Reply::json() const {
    if (const auto* text = std::get_if<std::string>(&body)) {
        return nlohmann::json::parse(*text, nullptr, false);
    }
    return nullptr;
}

// One full HD monitor whose work area leaves out a 32 pixel strip at the top: 1080 - 32 = 1048.
// The strip makes the work area differ from the full size, which shows in where windows are
// centred.
std::vector<ui::Monitor> HeadlessBackend::default_monitors() {
    ui::Monitor m;
    m.name = "HEADLESS-1";
    m.position = {0, 0};
    m.size = {1920, 1080};
    m.work_area = {{0, 32}, {1920, 1048}};
    m.scale_factor = 1.0;
    m.primary = true;
    return {m};
}

HeadlessBackend::HeadlessBackend() : HeadlessBackend(Options{}) {}

HeadlessBackend::HeadlessBackend(Options options) : options_(std::move(options)) {}

HeadlessBackend::~HeadlessBackend() = default;

// ---------------------------------------------------------------- loop

void HeadlessBackend::attach(ui::BackendHost& host) {
    // The calling thread becomes the main thread that check() and on_loop() compare against, so
    // this must run on the thread that will later run the loop.
    host_ = &host;
    main_thread_ = std::this_thread::get_id();
}

// Takes tasks one at a time in posting order until quit_loop() is called. The lock is released
// around each task, since a task may itself post, quit or use on_loop(), all of which can need
// loop_mutex_.
void HeadlessBackend::run_loop() {
    std::unique_lock lock(loop_mutex_);
    loop_running_ = true;
    while (!loop_quit_) {
        loop_wake_.wait(lock, [&] { return !loop_tasks_.empty() || loop_quit_; });
        if (loop_quit_) {
            break;
        }
        std::function<void()> task = std::move(loop_tasks_.front());
        loop_tasks_.pop_front();
        lock.unlock();
        task();
        // Destroys the task's captures while still unlocked, so a destructor that posts to the
        // loop does not block on loop_mutex_.
        task = nullptr;
        lock.lock();
        // Counted after the task has finished, which settle() relies on. The notification also
        // wakes on_loop() callers, whose tasks set their done flag but do not notify.
        ++loop_executed_;
        loop_wake_.notify_all();
    }
    loop_running_ = false;
    loop_ended_ = true;
    // Tasks left over at quit are moved out and destroyed at the end of the function, after the
    // unlock, so their captures' destructors run without the lock. Their waiters see loop_ended_
    // without a done flag and report failure.
    std::deque<std::function<void()>> dropped;
    dropped.swap(loop_tasks_);
    loop_wake_.notify_all();
    lock.unlock();
}

// The task being run completes, but tasks still queued behind it are dropped. Calling this before
// run_loop() makes that loop end without running anything.
void HeadlessBackend::quit_loop() {
    std::lock_guard lock(loop_mutex_);
    loop_quit_ = true;
    loop_wake_.notify_all();
}

// Tasks posted before the loop starts are kept and run once it does. After a quit the answer is
// false and the task is not queued, so a caller must not wait for it.
bool HeadlessBackend::post_to_loop(std::function<void()> task) {
    std::lock_guard lock(loop_mutex_);
    if (loop_ended_ || loop_quit_) {
        return false;
    }
    loop_tasks_.push_back(std::move(task));
    loop_wake_.notify_all();
    return true;
}

// A refused post is ignored: once the loop is quitting there is nothing left to wake.
void HeadlessBackend::wake() {
    (void)post_to_loop([this] { host_->run_posted_tasks(); });
}

// Runs a task on the main thread and returns when it is done. On the main thread itself it runs
// inline, because queueing and waiting there would block the very loop that has to run the task.
base::Status HeadlessBackend::on_loop(std::function<void()> task) {
    if (std::this_thread::get_id() == main_thread_) {
        task();
        return {};
    }
    // Shared with the queued task, so the flag stays alive whichever side lets go last. It is read
    // and written under loop_mutex_.
    auto done = std::make_shared<bool>(false);
    if (!post_to_loop([task = std::move(task), done, this] {
            task();
            std::lock_guard lock(loop_mutex_);
            *done = true;
        })) {
        return base::fail("the event loop is not running");
    }
    // Waiting ends only when the task has finished or can no longer run, so tasks may capture the
    // caller's locals by reference. A quit alone is not enough while loop_running_ is true, as the
    // task may be running at that moment.
    std::unique_lock lock(loop_mutex_);
    // A loop that was ended before it ever ran will not run the task either.
    loop_wake_.wait(lock, [&] { return *done || loop_ended_ || (loop_quit_ && !loop_running_); });
    if (!*done) {
        return base::fail("the event loop ended first");
    }
    return {};
}

// Waits until the main thread has nothing left to do, by sending an empty probe task through the
// queue and looking at how many tasks ran meanwhile.
base::Status HeadlessBackend::settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        std::uint64_t before;
        {
            std::lock_guard lock(loop_mutex_);
            before = loop_executed_;
        }
        if (auto st = on_loop([] {}); !st) {
            return st;
        }
        std::lock_guard lock(loop_mutex_);
        // The probe itself accounts for one. With before at 10, a count of 11 or less and an empty
        // queue means quiet; a count of 12 means another task ran and may have caused more work,
        // so another pass follows. The comparison allows 10 too, since the probe's waiter can wake
        // before the probe is counted.
        if (loop_executed_ <= before + 1 && loop_tasks_.empty()) {
            return {};
        }
    }
    return base::fail("the main thread did not settle");
}

// False both before run_loop() starts and after it ends.
bool HeadlessBackend::loop_running() const {
    std::lock_guard lock(loop_mutex_);
    return loop_running_;
}

std::string HeadlessBackend::content_origin() const {
    return options_.content_origin;
}

// ---------------------------------------------------------------- checks

std::optional<std::string> HeadlessBackend::take_failure(Op op) {
    std::lock_guard lock(mutex_);
    // Planned failures are used up oldest first, one for each matching call; an operation with
    // none left behaves normally again.
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.empty()) {
        return std::nullopt;
    }
    std::string message = std::move(it->second.front());
    it->second.erase(it->second.begin());
    return message;
}

// Gate at the start of the operations that belong on the main thread. An off-thread call is
// recorded and printed, then aborts or carries on depending on the options. A planned failure
// returns before the operation changes any state. It takes mutex_ itself, so callers must not hold
// that lock yet.
base::Status HeadlessBackend::check(Op op, const char* name) {
    if (std::this_thread::get_id() != main_thread_) {
        {
            std::lock_guard lock(mutex_);
            violations_.push_back(name);
        }
        std::fprintf(stderr, "kiv-headless: %s was called off the main thread\n", name);
        if (options_.abort_on_thread_violation) {
            std::abort();
        }
    }
    if (auto failure = take_failure(op)) {
        return base::fail(*failure);
    }
    return {};
}

// Adds to whatever is already planned for the operation: two failures planned after an earlier one
// make the next three calls fail. A count of zero or less plans nothing.
void HeadlessBackend::fail_next(Op op, std::string message, int times) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) {
        failures_[op].push_back(message);
    }
}

// Both lookups expect mutex_ to be held, and the pointer refers to live state, so it must not be
// used after the lock is released. That is why driving calls copy the id out first.
WindowState* HeadlessBackend::find(ui::WindowId window) {
    auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : &it->second;
}

// A linear search is enough to be unambiguous, because create_window() refuses a label that an
// existing window has.
WindowState* HeadlessBackend::find(const std::string& label) {
    for (auto& [id, w] : windows_) {
        if (w.options.label == label) {
            return &w;
        }
    }
    return nullptr;
}

// Moves the focus in one pass and lists only real changes, so at most one window is focused
// afterwards. With window 1 focused, focusing 2 gives (1, false) and (2, true); focusing 1 again
// gives an empty list. The caller holds mutex_ and passes the list to report_focus() after
// releasing it.
void HeadlessBackend::set_focus_locked(ui::WindowId window,
                                       std::vector<std::pair<ui::WindowId, bool>>& changes) {
    for (auto& [id, w] : windows_) {
        const bool now = id == window;
        if (w.focused != now) {
            w.focused = now;
            changes.emplace_back(id, now);
        }
    }
}

// Call with mutex_ released, so that a focus handler can call back into the backend. Two passes
// are needed because the list follows the order of windows_, not losses before gains.
void HeadlessBackend::report_focus(const std::vector<std::pair<ui::WindowId, bool>>& changes) {
    // Losses first, as a toolkit reports them.
    for (const auto& [id, focused] : changes) {
        if (!focused) {
            host_->window_focus_changed(id, false);
        }
    }
    for (const auto& [id, focused] : changes) {
        if (focused) {
            host_->window_focus_changed(id, true);
        }
    }
}

// The primary monitor decides, then the first in the list, then 1.0 when there are none. Expects
// mutex_ to be held, since set_monitors() can replace the list.
double HeadlessBackend::scale_for_new_window() const {
    for (const auto& m : options_.monitors) {
        if (m.primary) {
            return m.scale_factor;
        }
    }
    return options_.monitors.empty() ? 1.0 : options_.monitors.front().scale_factor;
}

// ---------------------------------------------------------------- windows

base::Status HeadlessBackend::create_window(ui::WindowId window, const ui::WindowOptions& options) {
    if (auto st = check(Op::create_window, "create_window"); !st) {
        return st;
    }
    std::vector<std::pair<ui::WindowId, bool>> changes;
    {
        std::lock_guard lock(mutex_);
        // Refused before anything is recorded, so a failed creation leaves no trace. The check
        // covers existing windows only; a label is free again once its window is destroyed.
        if (find(options.label) != nullptr) {
            return base::fail("a window labelled " + options.label + " exists already");
        }
        WindowState w;
        w.id = window;
        w.options = options;
        w.visible = options.visible;
        w.scale_factor = scale_for_new_window();
        // The window keeps its scale and physical size from here on: a logical width of 800 at
        // scale 1.5 is stored as 1200 pixels.
        w.size = {to_px_size(options.inner_size.width, w.scale_factor),
                  to_px_size(options.inner_size.height, w.scale_factor)};
        if (options.position) {
            w.position = {to_px(options.position->x, w.scale_factor),
                          to_px(options.position->y, w.scale_factor)};
        } else {
            // Centred in the primary work area, whether asked or chosen by
            // the window system.
            ui::PhysicalRect area{{0, 0}, {1920, 1080}};
            // Without a primary monitor the full HD area above stays in use.
            for (const auto& m : options_.monitors) {
                if (m.primary) {
                    area = m.work_area;
                }
            }
            // Halves are cast to signed before subtracting, so a window larger than the area gets
            // a negative offset instead of wrapping round. On the default monitor an 800 by 600
            // window lands at x = 0 + 960 - 400 = 560 and y = 32 + 524 - 300 = 256.
            w.position = {area.position.x + static_cast<std::int32_t>(area.size.width / 2) -
                              static_cast<std::int32_t>(w.size.width / 2),
                          area.position.y + static_cast<std::int32_t>(area.size.height / 2) -
                              static_cast<std::int32_t>(w.size.height / 2)};
        }
        windows_[window] = w;
        created_labels_.push_back(options.label);
        // This entry outlives the window, so deliveries can still be read by label after it is
        // destroyed. A reused label points to the newest window.
        label_ids_[options.label] = window;
        // A window created hidden does not take the focus, whatever its options ask for.
        if (options.visible && options.focused) {
            set_focus_locked(window, changes);
        }
    }
    report_focus(changes);
    return {};
}

// Drops messages still waiting for the page without reporting them as taken. Delivery records and
// the label's id stay for later inspection. No other window gains the focus, and no focus change
// is reported.
base::Status HeadlessBackend::destroy_window(ui::WindowId window) {
    if (auto st = check(Op::destroy_window, "destroy_window"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    if (windows_.erase(window) == 0) {
        return no_window(window);
    }
    waiting_.erase(window);
    return {};
}

// Reports a visibility change only if there was one; showing a visible window succeeds silently.
// Showing does not move the focus.
base::Status HeadlessBackend::show_window(ui::WindowId window) {
    if (auto st = check(Op::show_window, "show_window"); !st) {
        return st;
    }
    {
        std::lock_guard lock(mutex_);
        WindowState* w = find(window);
        if (w == nullptr) {
            return no_window(window);
        }
        if (w->visible) {
            return {};
        }
        w->visible = true;
    }
    host_->window_visibility_changed(window, true);
    return {};
}

// A hidden window cannot keep the focus, so both are cleared under one lock. The app hears of the
// visibility change first and the focus loss second, and of neither if nothing changed.
base::Status HeadlessBackend::hide_window(ui::WindowId window) {
    if (auto st = check(Op::hide_window, "hide_window"); !st) {
        return st;
    }
    std::vector<std::pair<ui::WindowId, bool>> changes;
    bool hidden = false;
    {
        std::lock_guard lock(mutex_);
        WindowState* w = find(window);
        if (w == nullptr) {
            return no_window(window);
        }
        hidden = w->visible;
        w->visible = false;
        if (w->focused) {
            w->focused = false;
            changes.emplace_back(window, false);
        }
    }
    if (hidden) {
        host_->window_visibility_changed(window, false);
    }
    report_focus(changes);
    return {};
}

// Clears the flag only. The window does not gain the focus it lost in minimize(); that takes a
// separate focus call.
base::Status HeadlessBackend::unminimize_window(ui::WindowId window) {
    if (auto st = check(Op::unminimize_window, "unminimize_window"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    WindowState* w = find(window);
    if (w == nullptr) {
        return no_window(window);
    }
    w->minimized = false;
    return {};
}

// On a hidden or minimised window this succeeds and changes nothing, unlike focus(), which
// restores a minimised window and fails on a hidden one.
base::Status HeadlessBackend::focus_window(ui::WindowId window) {
    if (auto st = check(Op::focus_window, "focus_window"); !st) {
        return st;
    }
    std::vector<std::pair<ui::WindowId, bool>> changes;
    {
        std::lock_guard lock(mutex_);
        WindowState* w = find(window);
        if (w == nullptr) {
            return no_window(window);
        }
        // A hidden or minimised window cannot take the keyboard.
        if (w->visible && !w->minimized) {
            set_focus_locked(window, changes);
        }
    }
    report_focus(changes);
    return {};
}

// Physical positions are stored as given; logical ones are converted with the window's own scale,
// not the current primary monitor's.
base::Status HeadlessBackend::set_window_position(ui::WindowId window,
                                                  const ui::Position& position) {
    if (auto st = check(Op::set_window_position, "set_window_position"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    WindowState* w = find(window);
    if (w == nullptr) {
        return no_window(window);
    }
    if (const auto* p = std::get_if<ui::PhysicalPosition>(&position)) {
        w->position = *p;
    } else {
        const auto& l = std::get<ui::LogicalPosition>(position);
        w->position = {to_px(l.x, w->scale_factor), to_px(l.y, w->scale_factor)};
    }
    return {};
}

// Logical sizes pass through to_px_size(), so negative values end up as 0; at scale 2.0 a logical
// 300 by -1 becomes 600 by 0.
base::Status HeadlessBackend::set_window_size(ui::WindowId window, const ui::Size& size) {
    if (auto st = check(Op::set_window_size, "set_window_size"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    WindowState* w = find(window);
    if (w == nullptr) {
        return no_window(window);
    }
    if (const auto* p = std::get_if<ui::PhysicalSize>(&size)) {
        w->size = *p;
    } else {
        const auto& l = std::get<ui::LogicalSize>(size);
        w->size = {to_px_size(l.width, w->scale_factor), to_px_size(l.height, w->scale_factor)};
    }
    return {};
}

// Common path of the window getters: check, lock, look up, then read. The check has to come before
// the lock because it takes mutex_ too. The reader runs under the lock and its result is returned
// by value.
template <class T, class Read>
base::Result<T> HeadlessBackend::read_window(Op op, const char* name, ui::WindowId window,
                                             Read read) {
    KIV_TRY(check(op, name));
    std::lock_guard lock(mutex_);
    WindowState* w = find(window);
    if (w == nullptr) {
        return no_window(window);
    }
    return read(*w);
}

base::Result<ui::PhysicalPosition> HeadlessBackend::window_outer_position(ui::WindowId window) {
    return read_window<ui::PhysicalPosition>(Op::window_outer_position, "window_outer_position",
                                             window,
                                             [](const WindowState& w) { return w.position; });
}

base::Result<double> HeadlessBackend::window_scale_factor(ui::WindowId window) {
    return read_window<double>(Op::window_scale_factor, "window_scale_factor", window,
                               [](const WindowState& w) { return w.scale_factor; });
}

base::Result<bool> HeadlessBackend::window_is_visible(ui::WindowId window) {
    return read_window<bool>(Op::window_is_visible, "window_is_visible", window,
                             [](const WindowState& w) { return w.visible; });
}

base::Result<bool> HeadlessBackend::window_is_focused(ui::WindowId window) {
    return read_window<bool>(Op::window_is_focused, "window_is_focused", window,
                             [](const WindowState& w) { return w.focused; });
}

base::Status HeadlessBackend::deliver_to_page(ui::WindowId window, const ui::PageMessage& message) {
    if (auto st = check(Op::deliver_to_page, "deliver_to_page"); !st) {
        return st;
    }
    // What is needed after the lock is released gets copied out: the sink and the label for the
    // page side, and the serials of superseded messages for the app side.
    std::function<void(const std::string&, const ui::PageMessage&)> sink;
    std::string label;
    bool taken = true;
    std::vector<std::uint64_t> replaced;
    {
        std::lock_guard lock(mutex_);
        WindowState* w = find(window);
        if (w == nullptr) {
            return no_window(window);
        }
        // wait_reply(), channel_messages() and events() read only these records, so with
        // keep_deliveries off they find no new messages. Each record carries the page number it
        // was sent to.
        if (options_.keep_deliveries) {
            // The record is not the page: it must not keep the sender waiting.
            Delivery& d = deliveries_[window].emplace_back(Delivery{w->page, message});
            d.message.until_taken.reset();
        }
        sink = page_sink_;
        label = w->options.label;
        // A held page does not take the message now; it queues until take_waiting() removes it. On
        // a page that is not held the message counts as taken at once.
        if (w->holding) {
            Waiting next{message.serial, {}, message.body};
            auto& queue = waiting_[window];
            if (message.latest_only) {
                // The whole state: one still waiting is out of date.
                next.latest_key = message.event + '#' + std::to_string(message.listener);
                // The key joins event and listener, so event "progress" for listener 3 gives
                // "progress#3" and replaces only an earlier waiting message with that key.
                // Messages queued without latest_only have no key and stay. The new message goes
                // to the back, not into the old one's place.
                std::erase_if(queue, [&](const Waiting& m) {
                    if (m.latest_key != next.latest_key) {
                        return false;
                    }
                    replaced.push_back(m.serial);
                    return true;
                });
            }
            queue.push_back(std::move(next));
            taken = false;
        }
    }
    // Wakes wait_reply() for any message; its predicate decides whether this was the awaited
    // reply.
    delivered_.notify_all();
    if (sink) {
        sink(label, message);
    }
    // Superseded messages are reported as taken too, since they have left the queue and nothing
    // would report them later.
    for (std::uint64_t serial : replaced) {
        host_->page_took(window, serial);
    }
    // For a held message this report comes later, when the page takes or drops it.
    if (taken) {
        host_->page_took(window, message.serial);
    }
    return {};
}

// ---------------------------------------------------------------- menus, tray

base::Status HeadlessBackend::create_menu(ui::MenuId menu) {
    if (auto st = check(Op::create_menu, "create_menu"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    // Indexing creates an empty menu if the id is new and leaves an existing one's items in place.
    menus_[menu];
    return {};
}

// Replaces the whole item if the id is already in use. The item is in no menu until menu_insert()
// puts it there.
base::Status HeadlessBackend::create_menu_item(ui::ItemId item, const ui::MenuItemSpec& spec) {
    if (auto st = check(Op::create_menu_item, "create_menu_item"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    items_[item] = spec;
    return {};
}

// The position may equal the menu's length, which appends: with two items, 2 is valid and 3 is
// refused. Requiring a known item here is what lets menu() look items up without a miss.
base::Status HeadlessBackend::menu_insert(ui::MenuId menu, ui::ItemId item, std::size_t position) {
    if (auto st = check(Op::menu_insert, "menu_insert"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    auto m = menus_.find(menu);
    if (m == menus_.end() || !items_.count(item) || position > m->second.size()) {
        return base::fail("the item cannot go there");
    }
    m->second.insert(m->second.begin() + static_cast<std::ptrdiff_t>(position), item);
    return {};
}

// Takes out the first occurrence only. The item itself stays in items_, so it can be inserted
// again with its text and state intact.
base::Status HeadlessBackend::menu_remove(ui::MenuId menu, ui::ItemId item) {
    if (auto st = check(Op::menu_remove, "menu_remove"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    auto m = menus_.find(menu);
    if (m == menus_.end()) {
        return base::fail("no such menu");
    }
    auto it = std::find(m->second.begin(), m->second.end(), item);
    if (it == m->second.end()) {
        return base::fail("the item is not in the menu");
    }
    m->second.erase(it);
    return {};
}

// Menus hold item ids, not copies, so a change here shows in any menu that contains the item.
base::Status HeadlessBackend::item_set_text(ui::ItemId item, const std::string& text) {
    if (auto st = check(Op::item_set_text, "item_set_text"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    auto it = items_.find(item);
    if (it == items_.end()) {
        return base::fail("no such item");
    }
    it->second.text = text;
    return {};
}

base::Status HeadlessBackend::item_set_enabled(ui::ItemId item, bool enabled) {
    if (auto st = check(Op::item_set_enabled, "item_set_enabled"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    auto it = items_.find(item);
    if (it == items_.end()) {
        return base::fail("no such item");
    }
    it->second.enabled = enabled;
    return {};
}

// Only check items carry a checked state, so other kinds are refused just as unknown ids are.
base::Status HeadlessBackend::item_set_checked(ui::ItemId item, bool checked) {
    if (auto st = check(Op::item_set_checked, "item_set_checked"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    auto it = items_.find(item);
    if (it == items_.end() || it->second.kind != ui::MenuItemKind::check) {
        return base::fail("no such check item");
    }
    it->second.checked = checked;
    return {};
}

// Stores the id without looking it up; choose_menu_item() searches this menu before the trays'
// menus.
base::Status HeadlessBackend::set_app_menu(ui::MenuId menu) {
    if (auto st = check(Op::set_app_menu, "set_app_menu"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    app_menu_ = menu;
    return {};
}

// An id already in use is replaced entirely, and the highlight starts off.
base::Status HeadlessBackend::create_tray(ui::TrayId tray, const ui::TraySpec& spec) {
    if (auto st = check(Op::create_tray, "create_tray"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    trays_[tray] = TrayState{tray, spec, false};
    return {};
}

base::Status HeadlessBackend::tray_set_tooltip(ui::TrayId tray, const std::string& text) {
    if (auto st = check(Op::tray_set_tooltip, "tray_set_tooltip"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    auto it = trays_.find(tray);
    if (it == trays_.end()) {
        return base::fail("no such tray");
    }
    it->second.spec.tooltip = text;
    return {};
}

base::Status HeadlessBackend::tray_set_menu_on_left_click(ui::TrayId tray, bool on) {
    if (auto st = check(Op::tray_set_menu_on_left_click, "tray_set_menu_on_left_click"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    auto it = trays_.find(tray);
    if (it == trays_.end()) {
        return base::fail("no such tray");
    }
    it->second.spec.menu_on_left_click = on;
    return {};
}

// The highlight is kept beside the spec, not in it, so the spec holds only what the app set
// through create_tray() and the tooltip and click setters.
base::Status HeadlessBackend::tray_set_highlight(ui::TrayId tray, bool on) {
    if (auto st = check(Op::tray_set_highlight, "tray_set_highlight"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    auto it = trays_.find(tray);
    if (it == trays_.end()) {
        return base::fail("no such tray");
    }
    it->second.highlighted = on;
    return {};
}

// ---------------------------------------------------------------- system

base::Result<std::vector<ui::Monitor>> HeadlessBackend::monitors() {
    KIV_TRY(check(Op::monitors, "monitors"));
    std::lock_guard lock(mutex_);
    return options_.monitors;
}

// Usable from any thread, as it does not pass check(). Existing windows keep their position, size
// and scale, and the app is not notified; only later queries and new windows see the change.
void HeadlessBackend::set_monitors(std::vector<ui::Monitor> monitors) {
    std::lock_guard lock(mutex_);
    options_.monitors = std::move(monitors);
}

// Appended, not overwritten, so the order of policy changes can be inspected; the last entry is
// the current one.
base::Status HeadlessBackend::set_activation_policy(ui::ActivationPolicy policy) {
    if (auto st = check(Op::set_activation_policy, "set_activation_policy"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    policies_.push_back(policy);
    return {};
}

// Returns at once and only records the dialog as open; the app gets its answer when
// answer_dialog() is called. A parent that no longer exists leaves the parent label unset and does
// not fail the call.
base::Status HeadlessBackend::show_message_dialog(ui::DialogId dialog,
                                                  const ui::MessageDialog& spec,
                                                  std::optional<ui::WindowId> parent) {
    if (auto st = check(Op::show_message_dialog, "show_message_dialog"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    DialogRecord record;
    record.dialog = dialog;
    record.kind = DialogRecord::Kind::message;
    record.message = spec;
    if (parent) {
        if (WindowState* w = find(*parent)) {
            record.parent = w->options.label;
        }
    }
    dialogs_.push_back(std::move(record));
    return {};
}

// Same flow as the message dialog, but the recorded kind means only choose_folder() can complete
// it.
base::Status HeadlessBackend::show_folder_dialog(ui::DialogId dialog, const ui::FolderDialog& spec,
                                                 std::optional<ui::WindowId> parent) {
    if (auto st = check(Op::show_folder_dialog, "show_folder_dialog"); !st) {
        return st;
    }
    std::lock_guard lock(mutex_);
    DialogRecord record;
    record.dialog = dialog;
    record.kind = DialogRecord::Kind::folder;
    record.folder = spec;
    if (parent) {
        if (WindowState* w = find(*parent)) {
            record.parent = w->options.label;
        }
    }
    dialogs_.push_back(std::move(record));
    return {};
}

// Skips check() and takes the planned failure directly, so unlike window operations it may be
// called off the main thread. Nothing is opened; the path is recorded with a "path:" prefix.
base::Status HeadlessBackend::open_path(const std::filesystem::path& path) {
    if (auto failure = take_failure(Op::open_path)) {
        return base::fail(*failure);
    }
    std::lock_guard lock(mutex_);
    opened_.push_back("path:" + path.string());
    return {};
}

// Shares one list with open_path(), which keeps the order between both; the "url:" prefix tells
// them apart.
base::Status HeadlessBackend::open_url(const std::string& url) {
    if (auto failure = take_failure(Op::open_url)) {
        return base::fail(*failure);
    }
    std::lock_guard lock(mutex_);
    opened_.push_back("url:" + url);
    return {};
}

// ---------------------------------------------------------------- driving

base::Status HeadlessBackend::drive(const std::function<base::Status()>& body) {
    // Two kinds of failure come back from here: the loop could not run the body, or the body ran
    // and failed. Capturing by reference works because on_loop() does not return while the body
    // can still run.
    base::Status result;
    if (auto st = on_loop([&] { result = body(); }); !st) {
        return st;
    }
    return result;
}

// Passes on a request, as a user's click on the close button would. The window stays in windows_
// until destroy_window() is called.
base::Status HeadlessBackend::request_close(const std::string& label) {
    return drive([&]() -> base::Status {
        ui::WindowId id;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(label);
            if (w == nullptr) {
                return base::fail("no window " + label);
            }
            id = w->id;
        }
        host_->window_close_requested(id);
        return {};
    });
}

// Acts as a user picking the window, so a minimised one is restored first. A hidden window cannot
// be picked, which is an error here.
base::Status HeadlessBackend::focus(const std::string& label) {
    return drive([&]() -> base::Status {
        std::vector<std::pair<ui::WindowId, bool>> changes;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(label);
            if (w == nullptr) {
                return base::fail("no window " + label);
            }
            if (!w->visible) {
                return base::fail("the window " + label + " is hidden");
            }
            w->minimized = false;
            set_focus_locked(w->id, changes);
        }
        report_focus(changes);
        return {};
    });
}

// The focus leaves the app altogether: no other window gains it. A window without the focus gives
// success and no report.
base::Status HeadlessBackend::lose_focus(const std::string& label) {
    return drive([&]() -> base::Status {
        std::vector<std::pair<ui::WindowId, bool>> changes;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(label);
            if (w == nullptr) {
                return base::fail("no window " + label);
            }
            if (w->focused) {
                w->focused = false;
                changes.emplace_back(w->id, false);
            }
        }
        report_focus(changes);
        return {};
    });
}

// The window stays visible in the record, since minimised is a separate flag. Only the focus loss
// is reported to the app.
base::Status HeadlessBackend::minimize(const std::string& label) {
    return drive([&]() -> base::Status {
        std::vector<std::pair<ui::WindowId, bool>> changes;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(label);
            if (w == nullptr) {
                return base::fail("no window " + label);
            }
            w->minimized = true;
            if (w->focused) {
                w->focused = false;
                changes.emplace_back(w->id, false);
            }
        }
        report_focus(changes);
        return {};
    });
}

// Finds the tray by the id in its spec and forwards the event as it is. No menu opens here, even
// if the tray is set to open one on a left click.
base::Status HeadlessBackend::click_tray(const std::string& tray_id, ui::TrayEvent event) {
    return drive([&]() -> base::Status {
        std::optional<ui::TrayId> tray;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, t] : trays_) {
                if (t.spec.id == tray_id) {
                    tray = id;
                }
            }
        }
        if (!tray) {
            return base::fail("no tray " + tray_id);
        }
        host_->tray_event(*tray, event);
        return {};
    });
}

// Searches the app menu first, then each tray's menu, depth first, and takes the first enabled
// match. Items that are in no reachable menu cannot be chosen, just as a user could not reach
// them.
base::Status HeadlessBackend::choose_menu_item(const std::string& id) {
    return drive([&]() -> base::Status {
        std::optional<ui::ItemId> chosen;
        {
            std::lock_guard lock(mutex_);
            std::vector<ui::MenuId> roots;
            if (app_menu_) {
                roots.push_back(*app_menu_);
            }
            for (const auto& [tid, t] : trays_) {
                if (t.spec.menu) {
                    roots.push_back(*t.spec.menu);
                }
            }
            // Roots are at depth 0 and 8 is the last level searched, so a submenu that contains
            // itself ends the walk instead of recursing forever.
            std::function<void(ui::MenuId, int)> walk = [&](ui::MenuId menu, int depth) {
                if (chosen || depth > 8) {
                    return;
                }
                for (ui::ItemId item : menus_[menu]) {
                    const ui::MenuItemSpec& spec = items_[item];
                    // A disabled submenu is not entered, so even enabled items inside it are out
                    // of reach.
                    if (spec.kind == ui::MenuItemKind::submenu && spec.enabled) {
                        walk(spec.submenu, depth + 1);
                    } else if ((spec.kind == ui::MenuItemKind::normal ||
                                spec.kind == ui::MenuItemKind::check) &&
                               spec.enabled && spec.id == id && !chosen) {
                        chosen = item;
                    }
                }
            };
            for (ui::MenuId root : roots) {
                walk(root, 0);
            }
            // Toggled before the app is told, so a handler that reads the item sees the new state.
            if (chosen && items_[*chosen].kind == ui::MenuItemKind::check) {
                items_[*chosen].checked = !items_[*chosen].checked;
            }
        }
        if (!chosen) {
            return base::fail("no enabled menu item " + id);
        }
        host_->menu_item_chosen(*chosen);
        return {};
    });
}

// Each dialog can be answered once, and only if it is a message dialog. It is marked before the
// host is called, so a handler that looks for an open dialog no longer finds this one.
base::Status HeadlessBackend::answer_dialog(ui::DialogId dialog, ui::DialogAnswer answer) {
    return drive([&]() -> base::Status {
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(dialogs_.begin(), dialogs_.end(), [&](const DialogRecord& d) {
                return d.dialog == dialog && d.kind == DialogRecord::Kind::message;
            });
            if (it == dialogs_.end() || it->answered) {
                return base::fail("no open message dialog " + std::to_string(dialog));
            }
            it->answered = true;
        }
        host_->dialog_answered(dialog, std::move(answer));
        return {};
    });
}

// Counterpart for folder pickers: a message dialog's id is refused, and so is a second choice for
// the same picker.
base::Status HeadlessBackend::choose_folder(ui::DialogId dialog, ui::FolderChoice choice) {
    return drive([&]() -> base::Status {
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(dialogs_.begin(), dialogs_.end(), [&](const DialogRecord& d) {
                return d.dialog == dialog && d.kind == DialogRecord::Kind::folder;
            });
            if (it == dialogs_.end() || it->answered) {
                return base::fail("no open folder picker " + std::to_string(dialog));
            }
            it->answered = true;
        }
        host_->folder_chosen(dialog, std::move(choice));
        return {};
    });
}

// Only forwards the request with its optional code; the loop keeps running unless quit_loop() is
// called.
base::Status HeadlessBackend::request_exit(std::optional<int> code) {
    return drive([&]() -> base::Status {
        host_->exit_requested(code);
        return {};
    });
}

base::Status HeadlessBackend::reopen() {
    return drive([&]() -> base::Status {
        host_->reopen_requested();
        return {};
    });
}

// Goes through the loop like the other driving calls, so it fails if the loop has already ended.
// The HeadlessApp destructor uses it to end a running app.
base::Status HeadlessBackend::terminate(int code) {
    return drive([&]() -> base::Status {
        host_->terminate(code);
        return {};
    });
}

// ---------------------------------------------------------------- pages

base::Result<std::uint64_t> HeadlessBackend::send_call(const std::string& label,
                                                       std::string command, ui::Payload payload,
                                                       bool local_content) {
    std::uint64_t call = 0;
    base::Status sent = drive([&]() -> base::Status {
        ui::WindowId id;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(label);
            if (w == nullptr) {
                return base::fail("no window " + label);
            }
            id = w->id;
            // Numbers count up separately for each window, starting at 1, so a call number means
            // something only together with its label.
            call = ++next_call_[id];
        }
        host_->ipc_call(id, local_content,
                        ui::IncomingCall{call, std::move(command), std::move(payload)});
        return {};
    });
    // On failure the error is returned and not the number, which is 0 if the window was never
    // found.
    KIV_TRY(sent);
    return call;
}

// Waits for a recorded reply with this call number. Do not call it on the main thread: replies are
// delivered there, so it would block its own answer until the timeout. The label is resolved on
// each wake-up, so a window created during the wait is found too.
base::Result<Reply> HeadlessBackend::wait_reply(const std::string& label, std::uint64_t call,
                                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<Reply> reply;
    auto found = [&] {
        auto id = label_ids_.find(label);
        if (id == label_ids_.end()) {
            return false;
        }
        // Newest first: the reply to a call just sent is at the end of a
        // record that keeps every message, so the search stays short.
        const auto& delivered = deliveries_[id->second];
        for (auto d = delivered.rbegin(); d != delivered.rend(); ++d) {
            if (d->message.kind == ui::PageMessage::Kind::reply && d->message.id == call) {
                reply = Reply{d->message.ok, d->message.body};
                return true;
            }
        }
        return false;
    };
    // The predicate is tested before waiting, so a reply that arrived earlier is returned at once.
    // It runs under mutex_ and stores its match in reply, which is therefore set whenever the wait
    // succeeds.
    if (!delivered_.wait_for(lock, timeout, found)) {
        return base::fail("no answer to call " + std::to_string(call) + " in " + label);
    }
    return *reply;
}

// Sends and waits in one step. A reply that reports a failed command is still a success here; look
// at the reply's own flag. Errors mean the call was not sent or not answered in time.
base::Result<Reply> HeadlessBackend::invoke(const std::string& label, std::string command,
                                            ui::Payload payload, bool local_content) {
    KIV_TRY_LET(call, send_call(label, std::move(command), std::move(payload), local_content));
    return wait_reply(label, *call);
}

// Takes a message in the wire format instead of ready-made parts. It is decoded on the calling
// thread, so malformed input fails without reaching the loop. The call number comes from the
// message, not from the counter that send_call() uses.
base::Status HeadlessBackend::feed(const std::string& label, std::string_view wire_message,
                                   bool local_content) {
    KIV_TRY_LET(call, ui::wire::decode_call(wire_message));
    return drive([&]() -> base::Status {
        ui::WindowId id;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(label);
            if (w == nullptr) {
                return base::fail("no window " + label);
            }
            id = w->id;
        }
        host_->ipc_call(id, local_content, std::move(*call));
        return {};
    });
}

// Applies to deliveries that start after this returns; an empty function turns forwarding off. The
// sink is called from deliver_to_page() with no lock held.
void HeadlessBackend::set_page_sink(
    std::function<void(const std::string& label, const ui::PageMessage&)> sink) {
    std::lock_guard lock(mutex_);
    page_sink_ = std::move(sink);
}

// Changes a page's state under the lock; what `change` says the page took
// (or dropped) is then reported to the app outside it.
base::Status HeadlessBackend::settle_page(const std::string& label, const PageChange& change,
                                          bool loaded) {
    // Label lookup and change happen in one loop task: the inner settle_page() sees that it is on
    // the main thread and runs inline. No other task can destroy the window in between.
    return drive([&]() -> base::Status {
        ui::WindowId id;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(label);
            if (w == nullptr) {
                return base::fail("no window " + label);
            }
            id = w->id;
        }
        return settle_page(id, change, loaded);
    });
}

base::Status HeadlessBackend::settle_page(ui::WindowId window, const PageChange& change,
                                          bool loaded) {
    return drive([&]() -> base::Status {
        std::vector<std::uint64_t> taken;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(window);
            if (w == nullptr) {
                return no_window(window);
            }
            // Runs with mutex_ held, so a change must not lock it again or call the host; it
            // returns the serials to report.
            taken = change(*w);
        }
        // Serials go out before page_loaded(), so the app has the old page's messages settled
        // before it hears of the new document.
        for (std::uint64_t serial : taken) {
            host_->page_took(window, serial);
        }
        if (loaded) {
            host_->page_loaded(window);
        }
        return {};
    });
}

// Removes up to count messages from the front, oldest first, and returns their serials. With three
// waiting, a count of 2 leaves the newest; a larger count empties the queue. The caller holds
// mutex_ and must pass the serials to page_took() after releasing it.
std::vector<std::uint64_t> HeadlessBackend::take_waiting(ui::WindowId window, std::size_t count) {
    std::vector<std::uint64_t> taken;
    auto it = waiting_.find(window);
    if (it == waiting_.end()) {
        return taken;
    }
    std::deque<Waiting>& queue = it->second;
    while (count > 0 && !queue.empty()) {
        taken.push_back(queue.front().serial);
        queue.pop_front();
        --count;
    }
    return taken;
}

// A new page number separates later deliveries from earlier ones. Messages the old document never
// took are dropped and reported as taken, so no sender waits for a page that is gone. The holding
// flag carries over to the new document.
std::vector<std::uint64_t> HeadlessBackend::new_document(WindowState& w) {
    ++w.page;
    return take_waiting(w.id, std::numeric_limits<std::size_t>::max());
}

base::Status HeadlessBackend::reload(const std::string& label) {
    return settle_page(
        label, [&](WindowState& w) { return new_document(w); }, true);
}

// Holding affects only messages that arrive afterwards. Releasing takes everything that waited in
// one go.
base::Status HeadlessBackend::hold_page(const std::string& label, bool hold) {
    return settle_page(label, [&](WindowState& w) -> std::vector<std::uint64_t> {
        w.holding = hold;
        if (hold) {
            return {};
        }
        return take_waiting(w.id, std::numeric_limits<std::size_t>::max());
    });
}

// Lets a held page take a few messages and stay held, which allows a test to step through the
// queue.
base::Status HeadlessBackend::take_from_page(const std::string& label, std::size_t messages) {
    return settle_page(label, [&](WindowState& w) { return take_waiting(w.id, messages); });
}

// Asks the window's navigation rule and loads a new document only if it agrees. A refusal is a
// successful result of false; an error means the window or the loop was missing. The url itself is
// not stored.
base::Result<bool> HeadlessBackend::navigate(const std::string& label, const std::string& url) {
    bool allowed = false;
    base::Status done = drive([&]() -> base::Status {
        std::function<bool(const std::string&)> rule;
        ui::WindowId id;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(label);
            if (w == nullptr) {
                return base::fail("no window " + label);
            }
            rule = w->options.on_navigation;
            id = w->id;
        }
        // Called without the lock, as a rule may use the backend. A window without a rule allows
        // every address.
        allowed = !rule || rule(url);
        if (!allowed) {
            return {};
        }
        // Uses the id because the rule may have changed things: if it destroyed the window, this
        // fails instead of acting on another one with the same label.
        return settle_page(
            id, [&](WindowState& w) { return new_document(w); }, true);
    });
    KIV_TRY(done);
    return allowed;
}

// Only returns the verdict of the rule, with no rule meaning yes. No window is created here.
base::Result<bool> HeadlessBackend::request_new_window(const std::string& label,
                                                       const std::string& url) {
    bool allowed = false;
    base::Status done = drive([&]() -> base::Status {
        std::function<bool(const std::string&)> rule;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(label);
            if (w == nullptr) {
                return base::fail("no window " + label);
            }
            rule = w->options.on_new_window;
        }
        allowed = !rule || rule(url);
        return {};
    });
    KIV_TRY(done);
    return allowed;
}

// Without a rule the answer is deny, the opposite of the default for navigation and new windows.
base::Result<ui::MediaDecision> HeadlessBackend::request_media(const std::string& label,
                                                               ui::MediaKind kind) {
    ui::MediaDecision decision = ui::MediaDecision::deny;
    base::Status done = drive([&]() -> base::Status {
        std::function<ui::MediaDecision(ui::MediaKind)> rule;
        {
            std::lock_guard lock(mutex_);
            WindowState* w = find(label);
            if (w == nullptr) {
                return base::fail("no window " + label);
            }
            rule = w->options.on_media_capture;
        }
        decision = rule ? rule(kind) : ui::MediaDecision::deny;
        return {};
    });
    KIV_TRY(done);
    return decision;
}

// ---------------------------------------------------------------- records

std::optional<WindowState> HeadlessBackend::window(const std::string& label) const {
    // Returns a copy, as the record queries do, so the result stays as it was while the app
    // carries on. An unknown or destroyed window gives no value.
    std::lock_guard lock(mutex_);
    for (const auto& [id, w] : windows_) {
        if (w.options.label == label) {
            return w;
        }
    }
    return std::nullopt;
}

std::vector<WindowState> HeadlessBackend::windows() const {
    std::lock_guard lock(mutex_);
    std::vector<WindowState> out;
    for (const auto& [id, w] : windows_) {
        out.push_back(w);
    }
    return out;
}

// Lists windows in the order they were created, including destroyed ones; a label used twice
// appears twice.
std::vector<std::string> HeadlessBackend::created_labels() const {
    std::lock_guard lock(mutex_);
    return created_labels_;
}

// Goes through label_ids_, not windows_, so it still works after the window is destroyed. Messages
// to earlier documents of the page are included.
std::vector<Delivery> HeadlessBackend::deliveries(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto id = label_ids_.find(label);
    if (id == label_ids_.end()) {
        return {};
    }
    auto it = deliveries_.find(id->second);
    return it == deliveries_.end() ? std::vector<Delivery>{} : it->second;
}

// Narrower than deliveries(): the window must still exist, and only its current document counts.
std::vector<ui::Body> HeadlessBackend::channel_messages(const std::string& label,
                                                        std::uint64_t channel) const {
    std::lock_guard lock(mutex_);
    std::vector<ui::Body> out;
    for (const auto& [id, w] : windows_) {
        if (w.options.label != label) {
            continue;
        }
        auto it = deliveries_.find(id);
        if (it == deliveries_.end()) {
            continue;
        }
        for (const Delivery& d : it->second) {
            // After a reload moves the page from 1 to 2, for example, messages recorded for page 1
            // no longer match.
            if (d.page == w.page && d.message.kind == ui::PageMessage::Kind::channel &&
                d.message.id == channel) {
                out.push_back(d.message.body);
            }
        }
    }
    return out;
}

// Takes no lock itself because deliveries() does, and works on the copy that returns. Events from
// earlier documents are included.
std::vector<ui::PageMessage> HeadlessBackend::events(const std::string& label) const {
    std::vector<ui::PageMessage> out;
    for (const Delivery& d : deliveries(label)) {
        if (d.message.kind == ui::PageMessage::Kind::event) {
            out.push_back(d.message);
        }
    }
    return out;
}

// The lookup by at() finds every item, since menu_insert() accepts only known ones and items are
// not erased. An unknown menu and an empty one both give an empty list.
std::vector<MenuEntry> HeadlessBackend::menu(ui::MenuId menu) const {
    std::lock_guard lock(mutex_);
    std::vector<MenuEntry> out;
    auto m = menus_.find(menu);
    if (m == menus_.end()) {
        return out;
    }
    for (ui::ItemId item : m->second) {
        out.push_back(MenuEntry{item, items_.at(item)});
    }
    return out;
}

std::optional<ui::MenuId> HeadlessBackend::app_menu() const {
    std::lock_guard lock(mutex_);
    return app_menu_;
}

std::optional<TrayState> HeadlessBackend::tray(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& [tid, t] : trays_) {
        if (t.spec.id == id) {
            return t;
        }
    }
    return std::nullopt;
}

// Finds items whether or not they are in a menu, and disabled ones too.
std::optional<MenuEntry> HeadlessBackend::item(ui::ItemId item) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(item);
    if (it == items_.end()) {
        return std::nullopt;
    }
    return MenuEntry{item, it->second};
}

std::vector<DialogRecord> HeadlessBackend::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}

// The oldest unanswered dialog of either kind; its recorded kind tells whether answer_dialog() or
// choose_folder() applies.
std::optional<DialogRecord> HeadlessBackend::open_dialog() const {
    std::lock_guard lock(mutex_);
    for (const auto& d : dialogs_) {
        if (!d.answered) {
            return d;
        }
    }
    return std::nullopt;
}

std::vector<ui::ActivationPolicy> HeadlessBackend::activation_policies() const {
    std::lock_guard lock(mutex_);
    return policies_;
}

std::vector<std::string> HeadlessBackend::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// One entry for each off-thread call, so repeats show up repeatedly. Useful mainly with
// abort_on_thread_violation off, as otherwise the first one ends the process.
std::vector<std::string> HeadlessBackend::thread_violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

} // namespace kiv::platform::headless
