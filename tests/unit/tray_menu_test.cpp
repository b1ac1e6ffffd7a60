/*
 * Checks how a core snapshot turns into the tray's menu rows and tooltip. A MenuCase pairs a
 * snapshot with what it should show; refresh() applies the snapshot on the main thread,
 * menu_rows() reads back what the headless backend holds as lines of text, and expected_rows()
 * builds the lines to compare them with. The failure tests arm an error with fail_next() before a
 * refresh, then check that the other changes still went through and that the next refresh makes up
 * for the missing one. The TrayMenuCreation tests start their own app, to see the menu before a
 * snapshot reaches it and a creation that fails.
 */
#include <gtest/gtest.h>

#include "tray_panel_fixture.h"

namespace kiv::test {
namespace {

using platform::headless::Op;

// One menu entry as a line: id, text, check mark, disabled, accelerator.
std::string row(const ui::MenuItemSpec& spec) {
    // Separators are compared by kind alone, so their id and text play no part in the result.
    if (spec.kind == ui::MenuItemKind::separator) {
        return "---";
    }
    std::string line = spec.id + " \"" + spec.text + "\"";
    // The brackets appear for check items only, so a row also tells the kind: an unchecked item
    // ends in "[ ]", a plain one has no brackets.
    if (spec.kind == ui::MenuItemKind::check) {
        line += spec.checked ? " [x]" : " [ ]";
    }
    if (!spec.enabled) {
        line += " disabled";
    }
    if (!spec.accelerator.empty()) {
        line += " <" + spec.accelerator + ">";
    }
    return line;
}

std::vector<std::string> menu_rows(ShellApp& shell) {
    std::vector<std::string> rows;
    // Read from the backend and not from the TrayMenu's own items, so the rows show what is really
    // in the menu, in its order.
    for (const auto& entry : shell.backend().menu(shell.tray()->menu.id())) {
        rows.push_back(row(entry.spec));
    }
    return rows;
}

// What the menu shows for one snapshot; the fixed entries are spelled out
// here, the changing ones come from the case.
struct Shown {
    // The texts of hub.status, hub.detail and hub.crash, in that order.
    std::string lines[3];
    std::vector<std::string> guard; // rows between hub.crash and hub.run
    std::string run;                // check mark of hub.run
    std::string sleep_header;
    std::string normal, ac, lid; // the three sleep rows
    std::string login;           // the login row
};

std::vector<std::string> expected_rows(const Shown& s) {
    std::vector<std::string> rows = {
        "hub.status \"" + s.lines[0] + "\" disabled",
        "hub.detail \"" + s.lines[1] + "\" disabled",
        "hub.crash \"" + s.lines[2] + "\" disabled",
    };
    // The guard rows go in after the three hub lines, so hub.run sits at index 3 without them and
    // at index 6 when status, lock and camera are all there. A guard item put in at the wrong
    // place therefore fails the comparison.
    rows.insert(rows.end(), s.guard.begin(), s.guard.end());
    std::vector<std::string> rest = {
        "hub.run \"Run the hub\" " + s.run,
        "hub.log \"Open Hub Log\"",
        "---",
        "sleep.header \"" + s.sleep_header + "\" disabled",
        s.normal,
        s.ac,
        s.lid,
        "---",
        "chat.new \"New Chat Window\"",
        "---",
        s.login,
        "settings \"Settings\u2026\" <CmdOrCtrl+,>",
        "wizard \"Set up kiv\u2026\"",
        "updates \"Check for Updates\u2026\"",
        "log \"Open App Log\"",
        "---",
        "quit \"Quit kiv\" <CmdOrCtrl+Q>",
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    return rows;
}

// The name is what SCOPED_TRACE prints, so a failure in the loop over the cases tells which one it
// was.
struct MenuCase {
    const char* name;
    core::Snapshot snapshot;
    Shown shown;
    std::string tooltip;
};

// Fills the fields the cases vary and leaves the rest of the Snapshot at its defaults. Note that
// the sleep mode goes into sleep.effective: the check marks follow the mode in force.
core::Snapshot snapshot(std::string l0, std::string l1, std::string l2,
                        std::optional<std::string> guard_line, bool lock_now, bool grant_camera,
                        bool switch_on, core::SleepMode effective, bool lid_available,
                        std::string summary, core::LoginStatus login) {
    core::Snapshot s;
    s.hub.lines[0] = std::move(l0);
    s.hub.lines[1] = std::move(l1);
    s.hub.lines[2] = std::move(l2);
    s.hub.guard_menu.line = std::move(guard_line);
    s.hub.guard_menu.lock_now = lock_now;
    s.hub.guard_menu.grant_camera = grant_camera;
    s.hub.switch_on = switch_on;
    s.sleep.effective = effective;
    s.sleep.lid_available = lid_available;
    s.sleep_summary = std::move(summary);
    s.login.status = login;
    return s;
}

// The possible forms of the changing rows, written out in full so that a changed text, mark or
// disabled state shows up as a different line.
const std::string normal_on = "sleep.normal \"Normal\" [x]";
const std::string normal_off = "sleep.normal \"Normal\" [ ]";
const std::string ac_on = "sleep.ac \"Keep awake\" [x]";
const std::string ac_off = "sleep.ac \"Keep awake\" [ ]";
const std::string lid_unavailable_off =
    "sleep.lid \"Keep awake with the lid closed (not available on Linux)\" [ ] disabled";
// Availability and the mark are independent: the row can be disabled and still be checked, when
// the effective mode is the lid-closed one while lid_available is false.
const std::string lid_unavailable_on =
    "sleep.lid \"Keep awake with the lid closed (not available on Linux)\" [x] disabled";
const std::string lid_on = "sleep.lid \"Keep awake with the lid closed\" [x]";
const std::string lid_off = "sleep.lid \"Keep awake with the lid closed\" [ ]";
const std::string login_off = "login \"Launch at login\" [ ]";
const std::string login_on = "login \"Launch at login\" [x]";
// Waiting for approval counts as switched on: the mark stays set and the text tells what is
// missing. The cases with not_registered, unsupported and not_found expect the unchecked row.
const std::string login_approval = "login \"Launch at login (waiting for approval)\" [x]";

const std::string guard_unlocked = "guard.status \"Guard: unlocked\" disabled";
const std::string guard_off = "guard.status \"Guard: off\" disabled";
const std::string lock_row = "guard.lock \"Lock now\"";
const std::string camera_row = "guard.camera \"Grant camera access\u2026\"";

using core::LoginStatus;
using core::SleepMode;

// Applied in this order to one menu, so each case also checks the move
// from the one before.
std::vector<MenuCase> menu_cases() {
    // The guard items go from none to all three, to none, to status and camera, to all three, and
    // to none again. The step from the fourth case to the fifth is the delicate one: the lock item
    // has to go in between two items that are already there. Keep this order when adding a case,
    // and note that several tests below take the first two entries by index.
    return {
        {"hub off, no guard",
         snapshot("Hub: off", "Telegram: \u2013", "Last crash: none", std::nullopt, false, false,
                  false, SleepMode::keep_awake_on_ac, false, "Sleep: kept awake",
                  LoginStatus::not_registered),
         {{"Hub: off", "Telegram: \u2013", "Last crash: none"},
          {},
          "[ ]",
          "Sleep: kept awake",
          normal_off,
          ac_on,
          lid_unavailable_off,
          login_off},
         "kiv \u00b7 Hub: off \u00b7 Sleep: kept awake"},
        {"all three guard items",
         snapshot("Hub: up 5 s", "Telegram: polling", "Last crash: none", "Guard: unlocked", true,
                  true, true, SleepMode::keep_awake_lid_closed, true,
                  "Sleep: kept awake, even with the lid closed", LoginStatus::enabled),
         {{"Hub: up 5 s", "Telegram: polling", "Last crash: none"},
          {guard_unlocked, lock_row, camera_row},
          "[x]",
          "Sleep: kept awake, even with the lid closed",
          normal_off,
          ac_off,
          lid_on,
          login_on},
         "kiv \u00b7 Hub: up 5 s \u00b7 Sleep: kept awake, even with the lid closed"},
        {"lock and camera wanted without a guard line: no guard item",
         snapshot("Hub: up 6 s", "Telegram: polling", "Last crash: none", std::nullopt, true, true,
                  true, SleepMode::normal, true, "Sleep: as usual", LoginStatus::unsupported),
         {{"Hub: up 6 s", "Telegram: polling", "Last crash: none"},
          {},
          "[x]",
          "Sleep: as usual",
          normal_on,
          ac_off,
          lid_off,
          login_off},
         "kiv \u00b7 Hub: up 6 s \u00b7 Sleep: as usual"},
        {"guard line and camera, no lock",
         snapshot("Hub: up 7 s", "Telegram: polling", "Last crash: none", "Guard: off", false, true,
                  true, SleepMode::normal, true, "Sleep: as usual", LoginStatus::not_found),
         {{"Hub: up 7 s", "Telegram: polling", "Last crash: none"},
          {guard_off, camera_row},
          "[x]",
          "Sleep: as usual",
          normal_on,
          ac_off,
          lid_off,
          login_off},
         "kiv \u00b7 Hub: up 7 s \u00b7 Sleep: as usual"},
        {"only lock_now changes: the camera item still follows the lock item",
         snapshot("Hub: up 8 s", "Telegram: polling", "Last crash: none", "Guard: off", true, true,
                  true, SleepMode::normal, true, "Sleep: as usual", LoginStatus::not_found),
         {{"Hub: up 8 s", "Telegram: polling", "Last crash: none"},
          {guard_off, lock_row, camera_row},
          "[x]",
          "Sleep: as usual",
          normal_on,
          ac_off,
          lid_off,
          login_off},
         "kiv \u00b7 Hub: up 8 s \u00b7 Sleep: as usual"},
        {"lid unavailable while checked; login waits for approval",
         snapshot("Hub: stopped", "Problem: the hub exited", "Last crash: exit code 3 (x)",
                  std::nullopt, false, false, false, SleepMode::keep_awake_lid_closed, false,
                  "Sleep: kept awake, even with the lid closed", LoginStatus::requires_approval),
         {{"Hub: stopped", "Problem: the hub exited", "Last crash: exit code 3 (x)"},
          {},
          "[ ]",
          "Sleep: kept awake, even with the lid closed",
          normal_off,
          ac_off,
          lid_unavailable_on,
          login_approval},
         "kiv \u00b7 Hub: stopped \u00b7 Sleep: kept awake, even with the lid closed"},
    };
}

class TrayMenuTest : public ::testing::Test {
protected:
    // The menu is changed on the main thread, as the thread_violations() check below expects. The
    // lambda captures by reference, so the snapshot has to outlive the call to on_main().
    void refresh(const core::Snapshot& s) {
        shell.on_main([&] { shell::refresh_tray_menu(shell.app(), *shell.tray(), s); });
    }
    std::string tooltip() { return shell.backend().tray("kiv")->spec.tooltip; }
    // Copies the flags while guard_mutex is held; the return value is made before the lock is
    // released. The flags are the tray's own record of which guard items are in the menu, to be
    // compared with the rows the backend reports.
    shell::GuardItemsInMenu flags() {
        auto tray = shell.tray();
        std::lock_guard lock(tray->guard_mutex);
        return tray->in_menu;
    }

    // googletest makes a new fixture object for each test, so a test starts with a new app and a
    // menu that has seen just the first snapshot.
    ShellApp shell;
};

TEST_F(TrayMenuTest, TheTrayIsBuiltWithItsMenuAndIcon) {
    auto state = shell.backend().tray("kiv");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->spec.icon_is_template);
    EXPECT_FALSE(state->spec.menu_on_left_click);
    ASSERT_TRUE(state->spec.menu);
    EXPECT_EQ(*state->spec.menu, shell.tray()->menu.id());
    // A PNG of 36 x 36 pixels, 8-bit RGBA.
    const auto& png = state->spec.icon;
    // A PNG opens with 8 bytes of signature, then the IHDR chunk: 4 bytes length, 4 bytes type, 13
    // bytes data, 4 bytes checksum, which makes 33. The size check comes first because the lines
    // below index into that range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // Width and height are big-endian 32-bit numbers at bytes 16 to 19 and 20 to 23, so the last
    // byte of each holds a value below 256. Byte 24 is the bit depth and byte 25 the colour type,
    // where 6 means RGBA.
    EXPECT_EQ(png[19], 36);
    EXPECT_EQ(png[23], 36);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);

    // The guard items exist out of the menu, with their creation texts.
    auto guard = shell.backend().item(shell.tray()->guard_status.item());
    // The item is looked up by its handle, not through the menu, so it is found although no row
    // shows it.
    ASSERT_TRUE(guard);
    EXPECT_EQ(row(guard->spec), "guard.status \"Guard\" disabled");
    EXPECT_EQ(row(shell.backend().item(shell.tray()->guard_lock.item())->spec), lock_row);
    EXPECT_EQ(row(shell.backend().item(shell.tray()->guard_camera.item())->spec), camera_row);
}

TEST(TrayMenuCreation, TheMenuStartsWithItsCreationTextsUntilTheFirstSnapshot) {
    // No Core registered: the first emission does nothing and the menu keeps
    // what it was built with.
    ui::AppBuilder builder;
    builder.identity(ui::AppIdentity{"com.kiv.test", "kiv", "1.2.3"});
    std::shared_ptr<shell::TrayMenu> tray;
    auto services = std::make_shared<shell::Services>();
    builder.setup([&](ui::App& app) -> base::Status {
        auto made = shell::create_tray(app, services);
        if (!made) {
            // Handing the error back makes the setup step fail, so it shows up in the check on the
            // started app below.
            return std::move(made).take_error();
        }
        tray = *made;
        // The tray is registered before the emission, so the missing Core is what keeps the menu
        // as it was, not a missing tray.
        services->tray = tray;
        shell::emit_snapshot(app, *services);
        return {};
    });
    auto run = HeadlessApp::start(std::move(builder));
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE((*run)->backend().settle());
    std::vector<std::string> rows;
    for (const auto& entry : (*run)->backend().menu(tray->menu.id())) {
        rows.push_back(row(entry.spec));
    }
    // With no snapshot applied, none of the three sleep rows is checked and the lid row is in its
    // unavailable form. After a snapshot, one of the three carries the mark in every case above.
    EXPECT_EQ(rows, expected_rows({{"Hub", "Telegram: \u2013", "Last crash: none"},
                                   {},
                                   "[ ]",
                                   "Sleep",
                                   normal_off,
                                   ac_off,
                                   lid_unavailable_off,
                                   login_off}));
    EXPECT_EQ((*run)->backend().tray("kiv")->spec.tooltip, "kiv");
}

TEST(TrayMenuCreation, AnItemThatCannotBeMadeFailsTheTray) {
    ui::AppBuilder builder;
    builder.identity(ui::AppIdentity{"com.kiv.test", "kiv", "1.2.3"});
    auto run = HeadlessApp::start(std::move(builder));
    ASSERT_TRUE(run) << run.error();
    ui::App& app = (*run)->app();
    // One round for each kind of object that create_tray() makes. The failure is armed for the
    // next operation of that kind, so in the later rounds the earlier kinds are made before the
    // error comes up.
    for (Op op : {Op::create_menu_item, Op::create_menu, Op::create_tray}) {
        (*run)->backend().fail_next(op, "the toolkit said no");
        // The lambda returns success even though the creation is meant to fail. The assertion
        // around it is about the call to the main thread; the expected error is checked inside.
        ASSERT_TRUE(app.call_on_main([&]() -> base::Status {
            auto made = shell::create_tray(app, std::make_shared<shell::Services>());
            EXPECT_FALSE(made);
            if (!made) {
                EXPECT_EQ(made.error(), "the toolkit said no");
            }
            return {};
        }));
    }
    // Looked up after the three rounds, so none of the failed attempts may have left a tray
    // behind.
    EXPECT_FALSE((*run)->backend().tray("kiv"));
}

TEST_F(TrayMenuTest, EachSnapshotSetsTheWholeMenuAndTheTooltip) {
    // The same app is used for the whole loop, so the menu is changed from case to case and not
    // built anew.
    for (const MenuCase& c : menu_cases()) {
        SCOPED_TRACE(c.name);
        refresh(c.snapshot);
        EXPECT_EQ(menu_rows(shell), expected_rows(c.shown));
        EXPECT_EQ(tooltip(), c.tooltip);
        // The flags must agree with what the snapshot asks for. For the case that wants lock and
        // camera without a guard line this means no flag at all, as its rows hold no guard item.
        EXPECT_EQ(flags(), shell::wanted_guard_items(c.snapshot.hub.guard_menu));
    }
    EXPECT_TRUE(shell.backend().thread_violations().empty());
}

TEST_F(TrayMenuTest, ACheckTheUserTogglesIsSetBackByTheNextSnapshot) {
    // A copy, because the vector that menu_cases() returns is gone at the end of this statement.
    const MenuCase c = menu_cases()[0];
    refresh(c.snapshot);
    // Choosing a check item flips its mark in the toolkit: "Normal" becomes checked although the
    // snapshot still says that the keep-awake mode is in force.
    ASSERT_TRUE(shell.backend().choose_menu_item("sleep.normal"));
    ASSERT_TRUE(shell.backend().settle());
    EXPECT_NE(menu_rows(shell), expected_rows(c.shown));
    // The very same snapshot as before has to restore the mark. Skipping a refresh because the
    // snapshot equals the last one would leave the wrong mark in place.
    refresh(c.snapshot);
    EXPECT_EQ(menu_rows(shell), expected_rows(c.shown));
}

TEST_F(TrayMenuTest, AFailedInsertLeavesTheRestAndTheNextRefreshPutsItIn) {
    const MenuCase none = menu_cases()[0];
    const MenuCase all = menu_cases()[1];
    refresh(none.snapshot);

    // guard.status cannot go in: guard.lock takes its place, the camera item
    // follows, and everything after the guard items is refreshed as usual.
    shell.backend().fail_next(Op::menu_insert, "the menu is busy");
    refresh(all.snapshot);
    Shown partly = all.shown;
    partly.guard = {lock_row, camera_row};
    EXPECT_EQ(menu_rows(shell), expected_rows(partly));
    EXPECT_EQ(tooltip(), all.tooltip);
    // In the order status, lock, camera. The flags record what went in, not what was wanted; with
    // the first one set to true, the next refresh would take the status item as present and not
    // try again.
    EXPECT_EQ(flags(), (shell::GuardItemsInMenu{false, true, true}));

    refresh(all.snapshot);
    // The late status item has to land in front of the two that are already in the menu, which the
    // order of the rows shows.
    EXPECT_EQ(menu_rows(shell), expected_rows(all.shown));
    EXPECT_EQ(flags(), (shell::GuardItemsInMenu{true, true, true}));
}

TEST_F(TrayMenuTest, AFailedRemovalKeepsItsFlagAndIsTriedAgain) {
    const MenuCase none = menu_cases()[0];
    const MenuCase all = menu_cases()[1];
    refresh(all.snapshot);

    // Meets the first removal, that of guard.status; the lock and camera items still have to go.
    shell.backend().fail_next(Op::menu_remove, "the menu is busy");
    refresh(none.snapshot);
    Shown stuck = none.shown;
    stuck.guard = {guard_unlocked};
    EXPECT_EQ(menu_rows(shell), expected_rows(stuck));
    // The status flag stays true because the item is still in the menu. Clearing it in spite of
    // the error would leave the row there for good, as the next refresh would see nothing to
    // remove.
    EXPECT_EQ(flags(), (shell::GuardItemsInMenu{true, false, false}));

    refresh(none.snapshot);
    EXPECT_EQ(menu_rows(shell), expected_rows(none.shown));
    // A default GuardItemsInMenu has the three flags off.
    EXPECT_EQ(flags(), shell::GuardItemsInMenu{});
}

TEST_F(TrayMenuTest, AFailedTextChangeLeavesTheOtherChanges) {
    const MenuCase first = menu_cases()[0];
    const MenuCase second = menu_cases()[1];
    refresh(first.snapshot);
    // One failure each for the two operations, so just the first text change and the tooltip are
    // lost. The first text to be set is that of hub.status.
    shell.backend().fail_next(Op::item_set_text, "the item is busy");
    shell.backend().fail_next(Op::tray_set_tooltip, "the tray is busy");
    refresh(second.snapshot);
    Shown stale_status = second.shown;
    // The first line keeps "Hub: off" while the second already reads "Telegram: polling": an error
    // at one item does not end the refresh.
    stale_status.lines[0] = first.shown.lines[0];
    EXPECT_EQ(menu_rows(shell), expected_rows(stale_status));
    EXPECT_EQ(tooltip(), first.tooltip);

    // The snapshot is the same as in the refresh that failed in part, so a text that could not be
    // set must not be remembered as set.
    refresh(second.snapshot);
    EXPECT_EQ(menu_rows(shell), expected_rows(second.shown));
    EXPECT_EQ(tooltip(), second.tooltip);
}

TEST_F(TrayMenuTest, AnUnchangedSnapshotCostsNoMenuOrTrayOperation) {
    const MenuCase first = menu_cases()[0];
    const MenuCase second = menu_cases()[1];
    refresh(first.snapshot);
    // Failures armed for the next operations: an unchanged snapshot must
    // leave them armed, as it makes no operation at all.
    shell.backend().fail_next(Op::item_set_text, "the item is busy");
    shell.backend().fail_next(Op::tray_set_tooltip, "the tray is busy");
    // A text or tooltip operation in one of these rounds would use up an armed failure without
    // showing in the rows, as the value would be the same. The tooltip check after the first real
    // change brings that to light.
    for (int i = 0; i < 3; ++i) {
        refresh(first.snapshot);
    }
    EXPECT_EQ(menu_rows(shell), expected_rows(first.shown));
    EXPECT_EQ(tooltip(), first.tooltip);

    // The first change meets the armed failures, and the next refresh
    // sets everything again.
    refresh(second.snapshot);
    // Still the old tooltip: the failure armed before the three rounds was there to be met, so
    // none of them had touched the tooltip.
    EXPECT_EQ(tooltip(), first.tooltip);
    refresh(second.snapshot);
    EXPECT_EQ(menu_rows(shell), expected_rows(second.shown));
    EXPECT_EQ(tooltip(), second.tooltip);
}

} // namespace
} // namespace kiv::test
