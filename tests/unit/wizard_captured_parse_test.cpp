/*
 * Checks how the output of a finished child is judged, without starting one. Hand-made wait
 * statuses go into CapturedOutput, and parse_core_version turns status and texts into either a
 * version line or a problem text. The white space trimming is checked on its own, and venv_python
 * is tried against real files and links in a temporary folder.
 */
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>

#include "base/text.h"
#include "hub/captured.h"
#include "support/temp_dir.h"

namespace kiv::hub {
namespace {

namespace fs = std::filesystem;

// The exit code sits in the second byte, so exited(3) is 3 << 8 = 768; the low seven bits stay
// zero, which marks a normal exit.
int exited(int code) {
    return (code & 0xff) << 8; // a wait status reporting a normal exit
}

// The signal number fills the low seven bits with the core dump bit clear, so SIGKILL gives 9.
int killed(int signal) {
    return signal & 0x7f;
}

struct VersionCase {
    const char* name;
    int status;
    std::string out;
    std::string err;
    bool good;
    std::string result; // the version line, or the problem text
};

TEST(ParseCoreVersion, JudgesEachOutput) {
    // A good run needs exit 0 and a first line of "kiv-core", a blank and more text. A failed run
    // takes its problem text from the last non-blank line of standard error, and from the first
    // line of standard output if there is none.
    const VersionCase cases[] = {
        {"plain", exited(0), "kiv-core 0.9.0\n", "", true, "kiv-core 0.9.0"},
        {"crlf", exited(0), "kiv-core 1.2.3\r\nmore\n", "", true, "kiv-core 1.2.3"},
        {"no line feed", exited(0), "kiv-core 2", "", true, "kiv-core 2"},
        {"blanks around", exited(0), "  kiv-core 2 beta \t\n", "", true, "kiv-core 2 beta"},
        {"unicode blanks around", exited(0), "\u00a0kiv-core 3\u3000\n", "", true, "kiv-core 3"},
        {"later lines ignored", exited(0), "kiv-core 4\nwarning\n", "noise\n", true, "kiv-core 4"},
        {"no blank after prefix", exited(0), "kiv-core0.9\n", "", false, "kiv-core0.9"},
        {"prefix only", exited(0), "kiv-core   \n", "", false, "kiv-core"},
        {"other program", exited(0), "Python 3.11\n", "", false, "Python 3.11"},
        {"leading blank line", exited(0), "\nkiv-core 1\n", "", false, ""},
        {"good line, exit 1", exited(1), "kiv-core 1\n", "", false, "kiv-core 1"},
        {"good line, killed", killed(SIGKILL), "kiv-core 1\n", "", false, "kiv-core 1"},
        {"silent exit 3", exited(3), "", "", false, ""},
        {"last stderr line wins", exited(1), "kiv-core 1\n",
         "Traceback\n  ModuleNotFoundError: kiv_core\n\n   \n", false,
         "ModuleNotFoundError: kiv_core"},
        {"stderr of blanks", exited(1), "oops\r\n", " \n\t\n", false, "oops"},
        {"stderr without line feed", exited(2), "", "boom", false, "boom"},
        {"invalid UTF-8 replaced", exited(0), "kiv-core 1\xff\n", "", true,
         "kiv-core 1\xef\xbf\xbd"},
        {"garbage out", exited(0), std::string("\x00\x01\xfe", 3), "", false,
         std::string("\x00\x01\xef\xbf\xbd", 5)},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CapturedOutput output{c.status, c.out, c.err};
        auto parsed = parse_core_version(output);
        // The verdict must be right before the text is compared, and the error is read only where
        // there is no value.
        ASSERT_EQ(parsed.ok(), c.good) << (parsed ? *parsed : parsed.error());
        EXPECT_EQ(parsed ? *parsed : parsed.error(), c.result);
    }
}

TEST(CapturedOutput, ReadsTheStatus) {
    const CapturedOutput ok{exited(0), "", ""};
    EXPECT_TRUE(ok.success());
    EXPECT_EQ(ok.exit_code(), 0);
    EXPECT_EQ(ok.signal(), std::nullopt);

    const CapturedOutput three{exited(3), "", ""};
    EXPECT_FALSE(three.success());
    EXPECT_EQ(three.exit_code(), 3);

    const CapturedOutput signalled{killed(SIGTERM), "", ""};
    EXPECT_FALSE(signalled.success());
    // A killed child has no exit code at all, so it cannot be mistaken for exit 0.
    EXPECT_EQ(signalled.exit_code(), std::nullopt);
    EXPECT_EQ(signalled.signal(), SIGTERM);
}

TEST(TrimUnicode, DropsUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(base::trim_unicode("\u2028\u00a0 a b \u205f\u3000"), "a b");
    EXPECT_EQ(base::trim_unicode("\u00a0\u3000"), "");
    EXPECT_EQ(base::trim_unicode("x\u00e9"), "x\u00e9");   // not white space
    EXPECT_EQ(base::trim_unicode("\u200b x"), "\u200b x"); // zero width space is not
    EXPECT_EQ(base::trim_unicode(""), "");
}

class VenvPython : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(checkout);
        test::write_text(interpreter, "#!/bin/sh\n");
    }
    // The target need not exist, because a symlink stores its path unchecked; the dangling case
    // relies on that.
    void make_venv_link(const fs::path& target) {
        fs::create_directories(checkout / ".venv" / "bin");
        fs::create_symlink(target, checkout / ".venv" / "bin" / "python");
    }

    // Must stay the first member, since the initialisers of the two paths below use it.
    test::TempDir dir;
    fs::path checkout = dir / "checkout";
    fs::path interpreter = dir / "python3.12";
};

TEST_F(VenvPython, TakesTheVenvLinkAsTheLink) {
    make_venv_link(interpreter);
    // The link itself comes back, not its target: Python finds its venv from the path it was
    // started by.
    EXPECT_EQ(venv_python(checkout, std::nullopt), checkout / ".venv" / "bin" / "python");
    EXPECT_EQ(venv_python(checkout, dir / "other"), checkout / ".venv" / "bin" / "python");
}

TEST_F(VenvPython, FallsBackToTheSavedInterpreter) {
    EXPECT_EQ(venv_python(checkout, interpreter), interpreter);
    // A dangling venv link is no interpreter.
    make_venv_link(dir / "gone");
    EXPECT_EQ(venv_python(checkout, interpreter), interpreter);
}

TEST_F(VenvPython, FindsNothingUsable) {
    EXPECT_EQ(venv_python(checkout, std::nullopt), std::nullopt);
    EXPECT_EQ(venv_python(checkout, fs::path()), std::nullopt);
    EXPECT_EQ(venv_python(checkout, dir / "missing"), std::nullopt);
    // A folder where the interpreter should be is not one.
    fs::create_directories(checkout / ".venv" / "bin" / "python");
    // The checkout is passed as the saved interpreter too, so both sources offer a folder and both
    // are refused.
    EXPECT_EQ(venv_python(checkout, checkout), std::nullopt);
}

} // namespace
} // namespace kiv::hub
