/*
 * Builds the tray icon with its menu and keeps both in step with the app's snapshots. Each
 * snapshot is reduced to a TrayView, a plain value that can be compared. needs_refresh compares it
 * with the last view posted, from any thread, to decide whether the main thread is woken at all.
 * refresh_tray_menu then compares it with the view last applied and touches only the items that
 * differ. A failed set operation clears both memories, so the next snapshot is applied in full.
 */
#include "shell/tray_menu.h"

#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "shell/panel.h"
#include "shell/tray_icon.h"

namespace kiv::shell {

namespace {

using ui::MenuItemSpec;

// The sleep items carry the modes' titles, as the log does.
std::string mode_text(core::SleepMode mode) {
    return std::string(core::sleep_mode_title(mode));
}

// The lid-closed mode needs a pmset command, which Linux does not have:
// there is nothing to set up for it.
std::string lid_text(bool available) {
    // With false this gives the mode's title followed by " (not available on Linux)", with true
    // the bare title.
    return mode_text(core::SleepMode::keep_awake_lid_closed) +
           (available ? "" : " (not available on Linux)");
}

constexpr const char* login_text = "Launch at login";
constexpr const char* login_approval_text = "Launch at login (waiting for approval)";

// Builds one item; the first failure is kept and later builds are skipped.
class ItemBuilder {
public:
    explicit ItemBuilder(ui::App& app) : app_(app) {}

    // After a failure this returns empty items, so the caller must look at error() before it uses
    // any item made here.
    ui::MenuItem make(MenuItemSpec spec) {
        if (error_) {
            return {};
        }
        auto item = app_.create_item(std::move(spec));
        if (!item) {
            error_ = std::move(item).take_error();
            return {};
        }
        return *item;
    }

    // A mutable reference, so that create_tray can move the error out into its own result.
    std::optional<base::Error>& error() { return error_; }

private:
    ui::App& app_;
    std::optional<base::Error> error_;
};

// Takes the guard items the menu holds but should not out, then puts the
// wanted ones in at their places. Returns the flags as they now stand.
GuardItemsInMenu move_guard_items(TrayMenu& tray, GuardItemsInMenu in_menu,
                                  const GuardItemsInMenu& wanted) {
    // Pairs a flag with its item, so one loop can serve all three guard items.
    struct Slot {
        bool GuardItemsInMenu::*flag;
        ui::MenuItem* item;
    };
    // The order here is the order in the menu: status, lock, camera.
    const Slot slots[] = {
        {&GuardItemsInMenu::status, &tray.guard_status},
        {&GuardItemsInMenu::lock, &tray.guard_lock},
        {&GuardItemsInMenu::camera, &tray.guard_camera},
    };
    // Everything shown goes out first, so the wanted items always come back
    // in their fixed order.
    for (const Slot& slot : slots) {
        // The flag is cleared only when the removal worked; an item that could not be taken out
        // still counts as in the menu.
        if (in_menu.*slot.flag && tray.menu.remove(*slot.item)) {
            in_menu.*slot.flag = false;
        }
    }
    // The place for the next guard item. With status and camera wanted but not lock, status goes
    // in at 3 and camera at 4, which moves hub.run to 5.
    std::size_t position = guard_items_position;
    for (const Slot& slot : slots) {
        if (wanted.*slot.flag && !(in_menu.*slot.flag)) {
            if (tray.menu.insert(*slot.item, position)) {
                in_menu.*slot.flag = true;
            }
        }
        // Counts what is really in the menu: an item whose insert failed takes no place, one whose
        // removal failed still does.
        if (in_menu.*slot.flag) {
            ++position;
        }
    }
    return in_menu;
}

} // namespace

base::Result<std::shared_ptr<TrayMenu>> create_tray(ui::App& app,
                                                    std::shared_ptr<const Services> services) {
    auto tray = std::make_shared<TrayMenu>();
    ItemBuilder b(app);

    // The texts and marks given here are placeholders. Nothing has been recorded as shown yet, so
    // the first refresh sets them all.
    tray->hub_status = b.make(MenuItemSpec::plain("hub.status", "Hub", false));
    tray->hub_detail = b.make(MenuItemSpec::plain("hub.detail", "Telegram: \u2013", false));
    tray->hub_crash = b.make(MenuItemSpec::plain("hub.crash", "Last crash: none", false));
    tray->hub_run = b.make(MenuItemSpec::check("hub.run", "Run the hub"));
    ui::MenuItem hub_log = b.make(MenuItemSpec::plain("hub.log", "Open Hub Log"));
    ui::MenuItem separator1 = b.make(MenuItemSpec::separator());
    tray->sleep_header = b.make(MenuItemSpec::plain("sleep.header", "Sleep", false));
    tray->sleep_normal =
        b.make(MenuItemSpec::check("sleep.normal", mode_text(core::SleepMode::normal)));
    tray->sleep_ac =
        b.make(MenuItemSpec::check("sleep.ac", mode_text(core::SleepMode::keep_awake_on_ac)));
    // Starts out disabled with the "not available" text, until a refresh applies the snapshot's
    // lid_available.
    tray->sleep_lid = b.make(MenuItemSpec::check("sleep.lid", lid_text(false), false));
    ui::MenuItem separator2 = b.make(MenuItemSpec::separator());
    ui::MenuItem chat_new = b.make(MenuItemSpec::plain("chat.new", "New Chat Window"));
    ui::MenuItem separator3 = b.make(MenuItemSpec::separator());
    tray->login = b.make(MenuItemSpec::check("login", login_text));
    ui::MenuItem settings =
        b.make(MenuItemSpec::plain("settings", "Settings\u2026", true, "CmdOrCtrl+,"));
    ui::MenuItem wizard = b.make(MenuItemSpec::plain("wizard", "Set up kiv\u2026"));
    ui::MenuItem updates = b.make(MenuItemSpec::plain("updates", "Check for Updates\u2026"));
    ui::MenuItem log = b.make(MenuItemSpec::plain("log", "Open App Log"));
    ui::MenuItem separator4 = b.make(MenuItemSpec::separator());
    ui::MenuItem quit = b.make(MenuItemSpec::plain("quit", "Quit kiv", true, "CmdOrCtrl+Q"));

    // The guard items are created now but left out of the list below, which agrees with in_menu
    // starting with all flags false.
    tray->guard_status = b.make(MenuItemSpec::plain("guard.status", "Guard", false));
    tray->guard_lock = b.make(MenuItemSpec::plain("guard.lock", "Lock now"));
    tray->guard_camera = b.make(MenuItemSpec::plain("guard.camera", "Grant camera access\u2026"));
    // One check covers every make call above, before any of the items is put into a menu.
    if (b.error()) {
        return std::move(*b.error());
    }

    // guard_items_position relies on this order: the first three entries have the indexes 0 to 2,
    // so 3 is the place just before hub.run. An entry added or removed above hub.run means
    // changing that constant too.
    auto menu = app.create_menu({
        tray->hub_status,
        tray->hub_detail,
        tray->hub_crash,
        tray->hub_run,
        hub_log,
        separator1,
        tray->sleep_header,
        tray->sleep_normal,
        tray->sleep_ac,
        tray->sleep_lid,
        separator2,
        chat_new,
        separator3,
        tray->login,
        settings,
        wizard,
        updates,
        log,
        separator4,
        quit,
    });
    KIV_TRY(menu);
    tray->menu = *menu;

    ui::TrayOptions options;
    options.id = tray_id;
    options.icon = tray_icon_png();
    options.icon_is_template = true;
    options.tooltip = "kiv";
    options.menu = tray->menu;
    // Keeps the left click free for on_tray_icon_event, which opens or closes the panel.
    options.menu_on_left_click = false;
    // Holds the shared Services object, not a copy of it, so an event sees parts that were filled
    // in after the tray was built.
    options.on_event = [services = std::move(services)](ui::App& app, const ui::TrayEvent& event) {
        on_tray_icon_event(app, *services, event);
    };
    KIV_TRY(app.create_tray(std::move(options)));
    return tray;
}

// Without a guard line none of the three is wanted, even if lock_now or grant_camera is set.
GuardItemsInMenu wanted_guard_items(const core::GuardMenu& guard) {
    GuardItemsInMenu wanted;
    wanted.status = guard.line.has_value();
    wanted.lock = guard.line.has_value() && guard.lock_now;
    wanted.camera = guard.line.has_value() && guard.grant_camera;
    return wanted;
}

std::string tray_tooltip(const core::Snapshot& snapshot) {
    return "kiv \u00b7 " + snapshot.hub.lines[0] + " \u00b7 " + snapshot.sleep_summary;
}

// Has to carry every value that refresh_tray_menu applies: a value missing here could change
// without making two views differ, and no refresh would be posted for it.
TrayView tray_view(const core::Snapshot& snapshot) {
    TrayView view;
    view.lines = {snapshot.hub.lines[0], snapshot.hub.lines[1], snapshot.hub.lines[2]};
    view.guard_line = snapshot.hub.guard_menu.line;
    view.guard_items = wanted_guard_items(snapshot.hub.guard_menu);
    view.hub_run = snapshot.hub.switch_on;
    view.sleep_summary = snapshot.sleep_summary;
    view.sleep_mode = snapshot.sleep.effective;
    view.lid_available = snapshot.sleep.lid_available;
    view.login = snapshot.login.status;
    view.tooltip = tray_tooltip(snapshot);
    return view;
}

// Compares and records under one lock, so of two threads with the same new view only one gets
// true. The view counts as posted from then on, so a caller that gets true must post it. The same
// view with choices 4, 4 and 5 gives true, false, true.
bool TrayMenu::needs_refresh(const TrayView& view, std::uint64_t menu_choices) {
    std::lock_guard lock(posted_mutex_);
    if (posted_ == view && posted_choices_ == menu_choices) {
        return false;
    }
    posted_ = view;
    posted_choices_ = menu_choices;
    return true;
}

// An empty posted_ equals no view, so the next needs_refresh returns true.
void TrayMenu::forget_posted() {
    std::lock_guard lock(posted_mutex_);
    posted_.reset();
}

void refresh_tray_menu(ui::App& app, TrayMenu& tray, const core::Snapshot& snapshot) {
    const TrayView view = tray_view(snapshot);
    // Read once, before any item is set: a choice counted during this refresh still differs from
    // the stored number next time.
    const std::uint64_t choices = app.menu_choices();
    const bool all = !tray.shown || tray.menu_choices_seen != choices;
    // Points into tray.shown, which must stay untouched until the comparisons are done; it is
    // replaced only at the end.
    const TrayView* before = all ? nullptr : &*tray.shown;
    // An operation runs only for what changed; a failed one makes the next
    // refresh set everything again.
    bool failed = false;
    // Notes a failure without stopping, so the remaining items are still brought up to date.
    auto check = [&](const base::Status& done) {
        failed = failed || !done;
    };
    // With no earlier view to compare, every field counts as changed.
    auto differs = [&](auto field) {
        return before == nullptr || before->*field != view.*field;
    };

    if (differs(&TrayView::lines)) {
        check(tray.hub_status.set_text(view.lines[0]));
        check(tray.hub_detail.set_text(view.lines[1]));
        check(tray.hub_crash.set_text(view.lines[2]));
    }
    // The text is set before the item may go in below, so it does not appear with an old line.
    // Without a line the item is on its way out and its text no longer matters.
    if (view.guard_line && differs(&TrayView::guard_line)) {
        check(tray.guard_status.set_text(*view.guard_line));
    }

    const GuardItemsInMenu wanted = view.guard_items;
    GuardItemsInMenu in_menu;
    {
        std::lock_guard lock(tray.guard_mutex);
        in_menu = tray.in_menu;
    }
    // Compared with the flags and not with the last view, because the flags tell which moves
    // really worked.
    if (in_menu != wanted) {
        in_menu = move_guard_items(tray, in_menu, wanted);
        std::lock_guard lock(tray.guard_mutex);
        tray.in_menu = in_menu;
    }

    if (differs(&TrayView::hub_run)) {
        check(tray.hub_run.set_checked(view.hub_run));
    }
    if (differs(&TrayView::sleep_summary)) {
        check(tray.sleep_header.set_text(view.sleep_summary));
    }
    if (differs(&TrayView::sleep_mode)) {
        // Sets all three marks, so the one of the previous mode is cleared along with setting the
        // new one.
        const core::SleepMode effective = view.sleep_mode;
        check(tray.sleep_normal.set_checked(effective == core::SleepMode::normal));
        check(tray.sleep_ac.set_checked(effective == core::SleepMode::keep_awake_on_ac));
        check(tray.sleep_lid.set_checked(effective == core::SleepMode::keep_awake_lid_closed));
    }
    if (differs(&TrayView::lid_available)) {
        const bool lid = view.lid_available;
        check(tray.sleep_lid.set_enabled(lid));
        check(tray.sleep_lid.set_text(lid_text(lid)));
    }
    if (differs(&TrayView::login)) {
        // A login item waiting for approval is shown as checked, and only the text tells it apart
        // from an enabled one.
        const core::LoginStatus login = view.login;
        check(tray.login.set_checked(login == core::LoginStatus::enabled ||
                                     login == core::LoginStatus::requires_approval));
        check(tray.login.set_text(
            login == core::LoginStatus::requires_approval ? login_approval_text : login_text));
    }
    if (differs(&TrayView::tooltip)) {
        // If no tray is found under this id, the tooltip is skipped and that does not count as a
        // failure.
        if (auto icon = app.tray_by_id(tray_id)) {
            check(icon->set_tooltip(view.tooltip));
        }
    }

    tray.menu_choices_seen = choices;
    // Both resets are needed: clearing shown makes the next refresh set everything, and
    // forget_posted lets an unchanged snapshot through needs_refresh so that this refresh takes
    // place.
    if (failed) {
        tray.shown.reset();
        tray.forget_posted();
    } else {
        tray.shown = view;
    }
}

// Acts on the release only; reacting to the press as well would toggle the panel twice in one
// click. The event's rectangle tells toggle_panel where the icon is.
void on_tray_icon_event(ui::App& app, const Services& services, const ui::TrayEvent& event) {
    if (event.kind == ui::TrayEvent::Kind::click && event.button == ui::MouseButton::left &&
        event.state == ui::ButtonState::up) {
        toggle_panel(app, services, event.rect);
    }
}

void set_tray_highlight(ui::App& app, bool on) {
    if (auto icon = app.tray_by_id(tray_id)) {
        (void)icon->set_highlight(on);
    }
}

} // namespace kiv::shell
