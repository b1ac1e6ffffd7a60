/*
 * Pins down the values around a program running in a terminal: how a wait status becomes an exit
 * record and its JSON, how a requested grid is clamped, and which command line and environment the
 * program is given. The tests hand fixed tables and small lookup functions to free functions and
 * compare the results, so no child process is started. The last test replaces the locale check
 * with a recording one first, and then asks the machine itself.
 */
#include <string.h>

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "chat/core_command.h"
#include "chat/pty_exit.h"
#include "chat/pty_session.h"

namespace kiv::chat {
namespace {

TEST(ChatPtyRecords, TheExitRecordAsThePageReadsIt) {
    // The description comes untranslated from the C library, whatever the locale. Its wording is
    // fixed on the next line because the JSON for the SIGKILL case below spells it out.
    const std::string killed = ::sigdescr_np(SIGKILL);
    EXPECT_EQ(killed, "Killed");
    struct Case {
        // The raw wait status: an exit code sits in the second byte, a terminating signal in the
        // low bits. So 1 << 8 is 256 and means exit code 1, while a bare SIGKILL means death by
        // that signal.
        int status;
        PtyExit exit;
        std::string json;
    };
    auto exited = [](std::uint32_t code) {
        PtyExit e;
        e.success = code == 0;
        e.code = code;
        return e;
    };
    // Only the signal is set. The defaults must supply success false and no code, which the JSON
    // writes as null.
    PtyExit by_signal;
    by_signal.signal = killed;
    std::vector<Case> cases;
    cases.push_back({0, exited(0), R"({"success":true,"code":0,"signal":null})"});
    cases.push_back({1 << 8, exited(1), R"({"success":false,"code":1,"signal":null})"});
    cases.push_back({255 << 8, exited(255), R"({"success":false,"code":255,"signal":null})"});
    cases.push_back({SIGKILL, by_signal, R"({"success":false,"code":null,"signal":"Killed"})"});
    for (const Case& c : cases) {
        EXPECT_EQ(pty_exit_of_status(c.status), c.exit) << c.status;
        EXPECT_EQ(pty_exit_json(c.exit), c.json);
    }
    // A reap that failed.
    EXPECT_EQ(pty_exit_json(PtyExit{}), R"({"success":false,"code":null,"signal":null})");
    // Signals the system has no words for.
    EXPECT_EQ(signal_text(4242), "Signal 4242");
    // Known signals carry the library's description alone; the "Signal" prefix with the number is
    // kept for those without one.
    EXPECT_EQ(signal_text(SIGTERM), ::sigdescr_np(SIGTERM));
}

TEST(ChatPtyRecords, TheGridIsClampedTheSameEverywhere) {
    struct Case {
        std::uint16_t cols, rows, want_cols, want_rows;
    };
    // Columns are held to 2..1000 and rows to 1..1000, each on its own: 1 by 5 becomes 2 by 5,
    // since only the columns are too small. Both sides of each limit are listed, up to the largest
    // 16-bit value.
    const Case cases[] = {
        {0, 0, 2, 1},
        {1, 5, 2, 5},
        {2, 1, 2, 1},
        {3, 24, 3, 24},
        {80, 24, 80, 24},
        {999, 999, 999, 999},
        {1000, 1000, 1000, 1000},
        {1001, 1001, 1000, 1000},
        {5000, 5000, 1000, 1000},
        {65535, 65535, 1000, 1000},
    };
    for (const Case& c : cases) {
        const auto size = clamp_pty_size(c.cols, c.rows);
        EXPECT_EQ(size.cols, c.want_cols) << c.cols;
        EXPECT_EQ(size.rows, c.want_rows) << c.rows;
    }
}

TEST(ChatPtyRecords, TheTuiGetsOnlyItsOwnEnvironment) {
    // Three kinds of entry are mixed here: some pass unchanged (HOME, SHELL), some are replaced by
    // fixed or computed values (PATH, TERM, LANG, KIV_HOME), and some must vanish (API_TOKEN,
    // PYTHONPATH, and LC_ALL because "C" is not a UTF-8 locale).
    const std::map<std::string, std::string> app_env = {
        {"HOME", "/home/ada"},
        {"USER", "ada"},
        {"LOGNAME", "ada"},
        {"TMPDIR", "/tmp/ada"},
        {"SHELL", "/bin/zsh"},
        {"__CF_USER_TEXT_ENCODING", "0x1F5:0x0:0x0"},
        {"LC_ALL", "C"},
        {"LC_CTYPE", "tr_TR.utf8"},
        {"LANG", "de_DE.ISO-8859-1"},
        {"PATH", "/somewhere/else"},
        {"KIV_HOME", "/another/checkout"},
        {"TERM", "dumb"},
        {"COLORTERM", "no"},
        {"API_TOKEN", "secret"},
        {"PYTHONPATH", "/tmp/x"},
    };
    const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = app_env.find(name);
        return it == app_env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const core::CommandSpec spec =
        core_command("/src/kiv", "/src/kiv/.venv/bin/python", "tui", lookup);
    EXPECT_EQ(spec.program, "/src/kiv/.venv/bin/python");
    EXPECT_EQ(spec.args, (std::vector<std::string>{"-m", "kiv_core", "tui"}));
    EXPECT_EQ(spec.cwd, "/src/kiv");
    // The whole map is compared, so a variable that slips through fails the test just as a missing
    // one does.
    EXPECT_EQ(spec.env,
              (std::map<std::string, std::string>{
                  {"HOME", "/home/ada"},
                  {"USER", "ada"},
                  {"LOGNAME", "ada"},
                  {"TMPDIR", "/tmp/ada"},
                  {"SHELL", "/bin/zsh"},
                  {"__CF_USER_TEXT_ENCODING", "0x1F5:0x0:0x0"},
                  {"LC_CTYPE", "tr_TR.utf8"},
                  {"LANG", terminal_lang()},
                  {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                  {"KIV_HOME", "/src/kiv"},
                  {"TERM", "xterm-256color"},
                  {"COLORTERM", "truecolor"},
              }));

    // UTF-8 locales pass whatever their spelling; values that are not
    // UTF-8 text never do.
    const std::map<std::string, std::string> other = {
        {"LC_ALL", "en_GB.UTF-8"}, {"LC_CTYPE", "C"}, {"USER", "b\xff"}};
    const EnvLookup other_lookup = [&](const char* name) -> std::optional<std::string> {
        auto it = other.find(name);
        return it == other.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // Bad bytes are treated in two ways: the USER value from the lookup is dropped, while the root
    // path is kept with its bad byte replaced by U+FFFD, the three bytes ef bf bd.
    const auto env = terminal_env("/k\xff", other_lookup);
    EXPECT_EQ(env.at("LC_ALL"), "en_GB.UTF-8");
    EXPECT_FALSE(env.contains("LC_CTYPE"));
    EXPECT_FALSE(env.contains("USER"));
    EXPECT_FALSE(env.contains("HOME"));
    EXPECT_EQ(env.at("KIV_HOME"), "/k\xef\xbf\xbd");
}

TEST(ChatPtyRecords, TheTuiGetsALocaleThatIsInstalled) {
    // Machines often carry only C.UTF-8; a LANG naming a missing locale
    // leaves vim and friends in latin1.
    struct Case {
        bool en_us_installed;
        const char* want;
    };
    for (const Case& c : {Case{true, "en_US.UTF-8"}, Case{false, "C.UTF-8"}}) {
        std::vector<std::string> asked;
        // Gives one answer for whatever name is asked and records the names, so the test sees both
        // the choice and the questions that led to it.
        const LocaleCheck check = [&](const char* name) {
            asked.emplace_back(name);
            return c.en_us_installed;
        };
        EXPECT_EQ(terminal_lang(check), c.want);
        // One question is enough even when the answer is no: C.UTF-8 is the fallback and is not
        // checked. This must be compared before the next line, which hands over the same recording
        // check.
        EXPECT_EQ(asked, std::vector<std::string>{"en_US.UTF-8"});
        EXPECT_EQ(terminal_env("/k", process_env(), check).at("LANG"), c.want);
    }
    // On this machine, whatever it has: the name given loads.
    EXPECT_TRUE(locale_installed(terminal_lang().c_str())) << terminal_lang();
    EXPECT_TRUE(locale_installed("C.UTF-8"));
    EXPECT_FALSE(locale_installed("xx_NOWHERE.UTF-8"));
    // Holds in both directions: en_US.UTF-8 is chosen where it is installed, and not chosen where
    // it is missing.
    EXPECT_EQ(terminal_lang() == "en_US.UTF-8", locale_installed("en_US.UTF-8"));
}

} // namespace
} // namespace kiv::chat
