/*
 * Checks how gtk_accelerator turns a neutral shortcut text into GTK's notation, with one table of
 * accepted texts and one of refused texts.
 */
#include <gtest/gtest.h>

#include "platform/gtk/accelerators.h"

namespace kiv::platform::gtk {
namespace {

TEST(GtkAccelerators, PrimaryModifierBecomesCtrlShift) {
    struct Case {
        const char* neutral;
        const char* gtk;
    };
    // Every primary spelling brings Shift along, so an explicit Shift adds nothing. In
    // "CmdOrCtrl++" the last plus is the key itself, and names match in any letter case, as
    // "ctrl+pagedown" shows.
    const Case cases[] = {
        {"CmdOrCtrl+Q", "<Control><Shift>q"},
        {"CmdOrCtrl+,", "<Control><Shift>comma"},
        {"Cmd+N", "<Control><Shift>n"},
        {"Ctrl+W", "<Control><Shift>w"},
        {"CommandOrControl+Shift+Z", "<Control><Shift>z"},
        {"CmdOrCtrl++", "<Control><Shift>plus"},
        {"CmdOrCtrl+Plus", "<Control><Shift>plus"},
        {"Alt+F4", "<Alt>F4"},
        {"Shift+Tab", "<Shift>Tab"},
        {"Super+KeyK", "<Super>k"},
        {"F11", "F11"},
        {"CmdOrCtrl+Alt+Digit1", "<Control><Shift><Alt>1"},
        {"ctrl+pagedown", "<Control><Shift>Page_Down"},
    };
    for (const Case& c : cases) {
        auto got = gtk_accelerator(c.neutral);
        // A failed conversion ends the test here, before the result is dereferenced.
        ASSERT_TRUE(got) << c.neutral << ": " << got.error();
        EXPECT_EQ(*got, c.gtk) << c.neutral;
    }
}

TEST(GtkAccelerators, RefusesWhatNamesNoKey) {
    // Covers an empty text, a missing key, an unknown modifier, unknown keys and modifiers alone.
    for (const char* bad :
         {"", "CmdOrCtrl+", "Hyper+Q", "CmdOrCtrl+Nothing", "F25", "Ctrl+Shift"}) {
        auto got = gtk_accelerator(bad);
        EXPECT_FALSE(got) << bad;
        if (!got) {
            EXPECT_NE(got.error().find("invalid accelerator"), std::string::npos) << got.error();
        }
    }
}

} // namespace
} // namespace kiv::platform::gtk
