// The Linux power controller's sudo and pmset runs, against shell-script
// stand-ins of both programs in a temp folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text.h"
#include "core/core.h"
#include "core/sleep.h"
#include "platform/linux/system_power.h"
#include "support/temp_dir.h"

using kiv::platform::SleepDisabled;
using kiv::platform::linux::PowerConfig;
using kiv::platform::linux::SystemPower;
using kiv::test::read_text;
using kiv::test::TempDir;
using kiv::test::write_text;

namespace {

// The "#!/bin/sh" line and the 0755 mode together let the file be executed by its path, just as
// the real program would be.
void write_script(const std::filesystem::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// A machine in one temp folder. config() names the paths, but a program exists there after sudo()
// or pmset() has written it, so a fresh Fakes is a machine with neither.
struct Fakes {
    TempDir dir;
    PowerConfig config() const {
        PowerConfig c;
        c.sudo = dir / "sudo";
        c.pmset = dir / "pmset";
        c.rule_file = dir / "kiv-melnor";
        // No test creates this socket, so taking an assertion fails at the connection and stays
        // away from the bus of the machine running the tests.
        c.bus_address = "unix:path=" + (dir / "no-bus").string();
        return c;
    }
    // A sudo that records its arguments and environment, then behaves as
    // `body` says.
    void sudo(const std::string& body) {
        // The shell's printf repeats its format for each argument, which gives one argument per
        // line. Both redirections truncate, so the files describe the latest run alone. The
        // recording comes before the body because the bodies may exit or kill the script.
        write_script(dir / "sudo", "printf '%s\\n' \"$@\" > '" + (dir / "sudo.args").string() +
                                       "'\nenv > '" + (dir / "sudo.env").string() + "'\n" + body);
    }
    void pmset(const std::string& body) { write_script(dir / "pmset", body); }
};

} // namespace

TEST(PowerCommands, DisablesleepRunsSudoNonInteractively) {
    Fakes f;
    f.sudo("exit 0\n");
    SystemPower power(f.config());

    ASSERT_TRUE(power.set_disablesleep(true).ok());
    // The -n makes sudo fail rather than ask for a password nobody could type. pmset goes in as a
    // full path, and the fake sudo records it without running it.
    EXPECT_EQ(read_text(f.dir / "sudo.args"),
              "-n\n" + (f.dir / "pmset").string() + "\n-a\ndisablesleep\n1\n");
    ASSERT_TRUE(power.set_disablesleep(false).ok());
    EXPECT_EQ(read_text(f.dir / "sudo.args"),
              "-n\n" + (f.dir / "pmset").string() + "\n-a\ndisablesleep\n0\n");

    // This is the environment of the second run. The shell may add variables of its own, such as
    // PWD, so the test looks for pieces instead of comparing the whole text.
    const std::string env = read_text(f.dir / "sudo.env");
    EXPECT_NE(env.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), std::string::npos);
    EXPECT_EQ(env.find("HOME="), std::string::npos) << "nothing of the app's environment";
}

TEST(PowerCommands, DisablesleepFailures) {
    struct Case {
        std::string body;
        std::string error;
    };
    // The error is the first line of stderr with white space trimmed at both ends: "  first line
    // \t\r\nsecond" becomes "first line". The byte 0xFF is not valid UTF-8 and turns into U+FFFD.
    // Output on stdout is not used, and a script that kills itself leaves no text, so both give
    // the general message.
    const Case cases[] = {
        {"echo 'sudo: a password is required' >&2\nexit 1\n", "sudo: a password is required"},
        {"printf '  first line \\t\\r\\nsecond\\n' >&2\nexit 1\n", "first line"},
        {"echo 'only on stdout'\nexit 1\n", "sudo failed"},
        {"printf 'bad \\377 byte\\n' >&2\nexit 1\n", "bad \uFFFD byte"},
        {"kill -9 $$\n", "sudo failed"},
        {"echo 'success is the exit code, not the output' >&2\nexit 0\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Fakes f;
        f.sudo(c.body);
        SystemPower power(f.config());
        const kiv::base::Status st = power.set_disablesleep(true);
        // An empty error in the table stands for a run that must succeed.
        if (c.error.empty()) {
            EXPECT_TRUE(st.ok());
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), c.error);
        }
    }

    // sudo() was not called here, so the program file does not exist and starting it fails with
    // ENOENT, which is 2 on Linux.
    Fakes missing;
    SystemPower power(missing.config());
    const kiv::base::Status st = power.set_disablesleep(true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "sudo could not be run: No such file or directory (os error 2)");
}

TEST(PowerCommands, ReadSleepDisabled) {
    struct Case {
        std::string body;
        SleepDisabled answer;
    };
    // A yes needs a line whose first word is exactly SleepDisabled and whose second is exactly 1;
    // further words are ignored. So "10", "xSleepDisabled 1" and a 1 on the following line are all
    // a no. A failed exit gives unknown even when the output says 1.
    const Case cases[] = {
        {"printf 'System-wide power settings:\\n SleepDisabled\\t\\t1\\n'\n", SleepDisabled::yes},
        {"printf 'SleepDisabled 1\\r\\n'\n", SleepDisabled::yes},
        {"printf ' hibernatemode 3\\n  SleepDisabled  1 extra'\n", SleepDisabled::yes},
        {"printf 'SleepDisabled 0\\n'\n", SleepDisabled::no},
        {"printf 'SleepDisabled 10\\n'\n", SleepDisabled::no},
        {"printf 'xSleepDisabled 1\\nSleepDisabled\\n1\\n'\n", SleepDisabled::no},
        {"true\n", SleepDisabled::no},
        {"printf 'SleepDisabled 1\\n'\nexit 1\n", SleepDisabled::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Fakes f;
        f.pmset(c.body);
        SystemPower power(f.config());
        EXPECT_EQ(power.read_sleep_disabled(), c.answer);
    }
    // A pmset that cannot be started is unknown too, unlike one that runs and prints nothing,
    // which is a no.
    Fakes missing;
    EXPECT_EQ(SystemPower(missing.config()).read_sleep_disabled(), SleepDisabled::unknown);
}

TEST(PowerCommands, RuleFileFollowsLinks) {
    Fakes f;
    SystemPower power(f.config());
    EXPECT_FALSE(power.lid_rule_installed());
    // The link exists but its target does not. Writing the target later changes the answer on the
    // same SystemPower, so the answer must not be remembered between calls.
    std::filesystem::create_symlink(f.dir / "elsewhere", f.dir / "kiv-melnor");
    EXPECT_FALSE(power.lid_rule_installed()) << "a dangling link counts as missing";
    write_text(f.dir / "elsewhere", "rule\n");
    EXPECT_TRUE(power.lid_rule_installed());
}

// The whole keep-awake path on a machine like this one: the rule is there
// and sudo works, but no logind can be reached for the assertion.
TEST(PowerCommands, LidClosedModeThroughTheRealController) {
    Fakes f;
    f.sudo("exit 0\n");
    // The answer is fixed at 1 whatever sudo was asked to do. The last check of this test depends
    // on that.
    f.pmset("printf 'SleepDisabled 1\\n'\n");
    write_text(f.dir / "kiv-melnor", "rule\n");

    kiv::core::CoreConfig c;
    c.data_dir = f.dir / "data";
    c.log_dir = f.dir / "logs";
    c.power = std::make_shared<SystemPower>(f.config());
    kiv::core::Core core(std::move(c));

    using kiv::core::SleepMode;
    kiv::core::SleepView view = kiv::core::apply_sleep_mode(core, SleepMode::keep_awake_lid_closed);
    EXPECT_EQ(view.effective, SleepMode::keep_awake_lid_closed);
    // Only the start is compared, because what follows is the bus library's description of the
    // failure.
    const std::string no_bus =
        "the sleep inhibitor could not be taken: the system bus cannot be reached: ";
    ASSERT_TRUE(view.problem.has_value());
    EXPECT_EQ(view.problem->substr(0, no_bus.size()), no_bus) << *view.problem;
    // pmset reports sleep as off, but lid_engaged marks that as the app's own doing.
    EXPECT_FALSE(view.disabled_elsewhere);
    EXPECT_TRUE(core.power.lock()->lid_engaged);

    // Without the rule the lid-closed switch has to be released, hence the "disablesleep 0" as the
    // latest sudo run. With no inhibitor either, nothing keeps the machine awake.
    std::filesystem::remove(f.dir / "kiv-melnor");
    view = kiv::core::apply_sleep_mode(core, SleepMode::keep_awake_lid_closed);
    EXPECT_EQ(view.effective, SleepMode::normal) << "keeping awake without an inhibitor is normal";
    EXPECT_EQ(read_text(f.dir / "sudo.args"),
              "-n\n" + (f.dir / "pmset").string() + "\n-a\ndisablesleep\n0\n");
    EXPECT_FALSE(core.power.lock()->lid_engaged);
    EXPECT_TRUE(view.disabled_elsewhere) << "the fake pmset still reports sleep off";
}
