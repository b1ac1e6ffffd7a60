/*
 * Checks what happens when the user opens the hub log or another file. open_hub_log is taken
 * through its three outcomes in turn: no resolved hub, a hub without a log file, and a log that
 * exists. The first two end in a dialog and the third hands the path to the system. A failed open
 * is checked through the app's log.
 */
#include <gtest/gtest.h>

#include "shell/opener.h"
#include "windows_fixture.h"

namespace kiv::shell_test {
namespace {

using platform::headless::Op;

// Gives the core a resolved hub by hand, which is enough for the log path to be derived from
// data_dir.
void set_resolved_hub(core::Core& core, const std::filesystem::path& data_dir) {
    core::ResolvedHub resolved;
    resolved.data_dir = data_dir;
    resolved.hub_dir = data_dir / "hub";
    core.supervisor.lock()->resolved = resolved;
}

TEST(Opener, HubLogExplainsWhyItCannotBeOpened) {
    ShellApp s;
    s.on_main([&] { shell::open_hub_log(s.app(), *s.services); });
    ASSERT_TRUE(s.backend().settle());
    auto dialogs = s.backend().dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].message.title, "Hub log");
    EXPECT_EQ(dialogs[0].message.text,
              "The hub is not set up yet: pick the kiv checkout in kiv's settings window.");
    EXPECT_EQ(dialogs[0].message.kind, ui::MessageKind::info);
    EXPECT_TRUE(dialogs[0].message.buttons.empty());

    const auto hub_data = s.dir / "hub data";
    set_resolved_hub(*s.core, hub_data);
    const auto log = hub_data / "logs" / "kiv.log";
    s.on_main([&] { shell::open_hub_log(s.app(), *s.services); });
    ASSERT_TRUE(s.backend().settle());
    // Fetched again, because the earlier list is a copy. Dialogs add up, so the new one is at
    // index 1.
    dialogs = s.backend().dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].message.title, "Hub log");
    EXPECT_EQ(dialogs[1].message.text, "The hub has not written its log yet: " + log.string());
    EXPECT_TRUE(s.backend().opened().empty());

    test::write_text(log, "hub started\n");
    s.on_main([&] { shell::open_hub_log(s.app(), *s.services); });
    EXPECT_EQ(s.backend().opened(), std::vector<std::string>{"path:" + log.string()});
    EXPECT_EQ(s.backend().dialogs().size(), 2u);
}

TEST(Opener, AFailedOpenIsLogged) {
    ShellApp s;
    const auto file = s.dir / "app.log";
    // Makes the next open_path call fail with this text.
    s.backend().fail_next(Op::open_path, "no application is registered for it");
    s.on_main([&] { shell::open_with_system(s.app(), *s.services, file); });
    EXPECT_EQ(s.log_lines().back(),
              file.string() + " could not be opened: no application is registered for it");
    EXPECT_TRUE(s.backend().opened().empty());
}

} // namespace
} // namespace kiv::shell_test
