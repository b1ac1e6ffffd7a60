/*
 * Tests where the tray panel is placed and when it is shown or hidden. The placement table calls
 * place_panel directly with made-up icons and monitors. The other tests drive a headless ShellApp:
 * they send tray clicks, focus losses and close requests, let the backend settle, and read the
 * window's visibility and the icon's highlight, which have to change together. The test clock is
 * moved by hand to check how a click right after a focus loss is treated.
 */
#include <gtest/gtest.h>

#include "tray_panel_fixture.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// The monitor's position stays 0,0 whatever the work area is, so the cases describe a second
// screen by its work area alone.
ui::Monitor monitor(ui::PhysicalRect work, double scale, ui::PhysicalSize size = {1920, 1080}) {
    ui::Monitor m;
    m.name = "TEST-1";
    m.position = {0, 0};
    m.size = size;
    m.work_area = work;
    m.scale_factor = scale;
    m.primary = true;
    return m;
}

ui::Rect physical(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    return ui::Rect{ui::PhysicalPosition{x, y}, ui::PhysicalSize{w, h}};
}

struct PlacementCase {
    const char* name;
    ui::Rect icon;
    std::optional<ui::Monitor> monitor;
    double panel_height;
    ui::LogicalPosition expected;
};

TEST(PanelPlacement, ThePanelGoesUnderTheIconInsideTheWorkArea) {
    const ui::Monitor desk = monitor({{0, 32}, {1920, 1048}}, 1.0);
    const ui::Monitor retina = monitor({{0, 50}, {2880, 1750}}, 2.0, {2880, 1800});
    const ui::Monitor narrow = monitor({{100, 32}, {300, 1048}}, 1.0);
    const ui::Monitor offset = monitor({{1920, 0}, {1280, 1024}}, 1.0);
    const ui::Monitor bottom_panel = monitor({{0, 0}, {1920, 1040}}, 1.0);
    // The panel is 320 points wide and keeps 8 from the sides, so its left edge is at most the
    // work area's right edge minus 328: 1920 - 328 = 1592. Under an icon 24 high it starts at 24 +
    // 4 = 28. At scale 2 physical values are halved first: 2000 becomes 1000, and 48 becomes 24.
    // In the narrow area the right limit, 400 - 328 = 72, is less than the left margin, 100 + 8 =
    // 108, and the margin wins. Above a bottom icon, 900 - 4 - 1000 would be negative, so the top
    // becomes 0.
    const PlacementCase cases[] = {
        {"in the middle", physical(900, 0, 24, 24), desk, 420, {900, 28}},
        {"near the right edge: 8 points inside it",
         physical(1800, 0, 24, 24),
         desk,
         420,
         {1920 - 328, 28}},
        {"far left: the left margin", physical(2, 0, 24, 24), desk, 420, {8, 28}},
        {"a work area narrower than 336 points: the left margin wins",
         physical(150, 0, 24, 24),
         narrow,
         420,
         {108, 28}},
        {"a second monitor's work area",
         physical(3190, 0, 24, 24),
         offset,
         420,
         {1920 + 1280 - 328, 28}},
        {"scale 2, icon in physical pixels", physical(2000, 0, 44, 48), retina, 420, {1000, 28}},
        {"scale 2, icon in logical points",
         ui::Rect{ui::LogicalPosition{1000, 0}, ui::LogicalSize{22, 24}},
         retina,
         420,
         {1000, 28}},
        {"scale 2, right edge", physical(2860, 0, 44, 48), retina, 420, {1440 - 328, 28}},
        {"no monitor: no clamping", physical(5000, 10, 20, 20), std::nullopt, 420, {5000, 34}},
        {"a tray at the bottom: above the icon",
         physical(1700, 1046, 24, 30),
         bottom_panel,
         420,
         {1592, 1046 - 4 - 420}},
        {"a bottom tray and a panel taller than the room above: the work area's top",
         physical(1700, 900, 24, 30),
         bottom_panel,
         1000,
         {1592, 0}},
        {"a top tray and a panel too tall for the screen: still under the icon",
         physical(900, 0, 24, 24),
         desk,
         2000,
         {900, 28}},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shell::place_panel(c.icon, c.monitor, c.panel_height), c.expected);
    }
}

class PanelTest : public ::testing::Test {
protected:
    // Sends one tray event with the icon at a fixed place and waits until the app has dealt with
    // it. The defaults, left button and release, are the combination that toggles the panel.
    void click(ui::MouseButton button = ui::MouseButton::left,
               ui::ButtonState state = ui::ButtonState::up) {
        ui::TrayEvent e;
        e.kind = ui::TrayEvent::Kind::click;
        e.button = button;
        e.state = state;
        e.rect = physical(1800, 4, 24, 24);
        ASSERT_TRUE(shell.backend().click_tray("kiv", e));
        ASSERT_TRUE(shell.backend().settle());
    }
    // The window must exist, since the result is dereferenced without a check; the same goes for
    // the tray icon below.
    bool visible() { return shell.backend().window("panel")->visible; }
    bool highlighted() { return shell.backend().tray("kiv")->highlighted; }
    void lose_focus() {
        ASSERT_TRUE(shell.backend().lose_focus("panel"));
        ASSERT_TRUE(shell.backend().settle());
    }

    ShellApp shell;
};

TEST_F(PanelTest, ThePanelIsCreatedHiddenAsAPopover) {
    auto panel = shell.backend().window("panel");
    ASSERT_TRUE(panel);
    const ui::WindowOptions& o = panel->options;
    EXPECT_FALSE(panel->visible);
    EXPECT_FALSE(panel->focused);
    EXPECT_EQ(o.page, "index.html#panel");
    EXPECT_EQ(o.title, "kiv");
    EXPECT_EQ(o.inner_size, (ui::LogicalSize{320, 420}));
    // Joined with "or" inside EXPECT_FALSE, so a single option that is on fails the check.
    EXPECT_FALSE(o.resizable || o.minimizable || o.maximizable || o.decorations || o.visible ||
                 o.focused);
    EXPECT_TRUE(o.transparent && o.always_on_top && o.visible_on_all_workspaces && o.shadow &&
                o.accept_first_mouse);
    EXPECT_EQ(o.effect, ui::WindowEffect::popover);
    EXPECT_EQ(o.corner_radius, 12);
}

TEST_F(PanelTest, AClickShowsThePanelUnderTheIconAndASecondHidesIt) {
    click();
    ASSERT_TRUE(visible());
    EXPECT_TRUE(shell.backend().window("panel")->focused);
    // The icon is at 1800,4 and 24 high: the top is 4 + 24 + 4 = 32, and the left edge is held at
    // 1920 - 328 = 1592.
    EXPECT_EQ(shell.backend().window("panel")->position, (ui::PhysicalPosition{1592, 32}));
    EXPECT_TRUE(highlighted());

    // Other tray events do nothing.
    click(ui::MouseButton::right);
    // Pressing the button must not toggle. If both press and release did, one real click would
    // open the panel and close it again.
    click(ui::MouseButton::left, ui::ButtonState::down);
    EXPECT_TRUE(visible());

    click();
    EXPECT_FALSE(visible());
    EXPECT_FALSE(highlighted());
    click();
    EXPECT_TRUE(visible());
}

TEST_F(PanelTest, TheClickThatTookTheFocusAwayDoesNotReopenThePanel) {
    click();
    ASSERT_TRUE(visible());

    // The click on the icon first takes the focus from the panel...
    lose_focus();
    EXPECT_FALSE(visible());
    EXPECT_FALSE(highlighted());
    // ...and its toggle arrives a moment later: the panel stays closed.
    shell.advance(120ms);
    // The focus loss has already hidden the panel, so a plain toggle would show it again. The
    // recent mark makes this click do nothing.
    click();
    EXPECT_FALSE(visible());
    // The guard was used up: the next click opens it.
    click();
    EXPECT_TRUE(visible());

    // The user clicks into another app; half a second later on the icon.
    lose_focus();
    EXPECT_FALSE(visible());
    shell.advance(500ms);
    click();
    EXPECT_TRUE(visible());

    // A clock that reads earlier than the mark counts as too soon.
    lose_focus();
    // Moves the clock to before the moment of the focus loss, so the elapsed time is negative. The
    // click is swallowed and uses up the mark, as after 120ms.
    shell.advance(-50ms);
    click();
    EXPECT_FALSE(visible());

    // Focus lost while hidden marks nothing.
    lose_focus();
    // This click follows at once, so it would be swallowed if losing the focus while hidden had
    // left a mark.
    click();
    EXPECT_TRUE(visible());
}

TEST_F(PanelTest, ACloseRequestHidesThePanelInsteadOfClosingIt) {
    click();
    ASSERT_TRUE(visible());
    ASSERT_TRUE(shell.backend().request_close("panel"));
    ASSERT_TRUE(shell.backend().settle());
    // The window has to survive the request, because later clicks show this same window again.
    ASSERT_TRUE(shell.backend().window("panel"));
    EXPECT_FALSE(visible());
    EXPECT_FALSE(highlighted());
    EXPECT_TRUE(shell.app().get_window("panel"));
    click();
    EXPECT_TRUE(visible());
}

TEST_F(PanelTest, HidingWorksFromAnyThread) {
    click();
    ASSERT_TRUE(visible());
    // There is no settle after the join, so the hide has to be complete by the time hide_panel
    // returns. The backend also notes window calls made from a wrong thread, and that list must
    // stay empty.
    std::thread([&] { shell::hide_panel(shell.app()); }).join();
    EXPECT_FALSE(visible());
    EXPECT_FALSE(highlighted());
    EXPECT_TRUE(shell.backend().thread_violations().empty());
}

TEST_F(PanelTest, ThePanelsRecordedHeightPlacesItAboveABottomTray) {
    ui::Monitor m = monitor({{0, 0}, {1920, 1040}}, 1.0);
    shell.backend().set_monitors({m});
    shell::note_panel_height(*shell.services, 300);
    // Kind, button and state keep their defaults, which have to amount to a left-button release
    // for the panel to open.
    ui::TrayEvent e;
    e.rect = physical(900, 1046, 24, 30);
    ASSERT_TRUE(shell.backend().click_tray("kiv", e));
    ASSERT_TRUE(shell.backend().settle());
    // The top is 1046 - 4 - 300 = 742; with the initial height of 420 it would be 622.
    EXPECT_EQ(shell.backend().window("panel")->position, (ui::PhysicalPosition{900, 742}));
}

TEST(PanelAbsent, WithoutThePanelAClickDoesNothing) {
    ShellApp::Options options;
    options.panel = false;
    ShellApp shell(options);
    ui::TrayEvent e;
    ASSERT_TRUE(shell.backend().click_tray("kiv", e));
    ASSERT_TRUE(shell.backend().settle());
    EXPECT_TRUE(shell.backend().windows().empty());
    EXPECT_FALSE(shell.backend().tray("kiv")->highlighted);
    // Hiding must also cope with a missing panel; returning normally is the whole check.
    shell::hide_panel(shell.app());
}

} // namespace
} // namespace kiv::test
