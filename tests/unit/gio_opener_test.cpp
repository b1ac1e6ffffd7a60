// The GIO opener against a made-up default application: a script that
// writes what it was given and then waits to be released, so the test sees
// both what was opened and that opening did not wait for the application.
// The desktop environment lives in temp folders set up before GIO reads it.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/linux/system_opener.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kiv::shell_test {
namespace {

namespace fs = std::filesystem;
using platform::linux::open_path_with_default_app;
using platform::linux::open_uri_with_default_app;

class GioOpener : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const fs::path root = dir_->path();
        const fs::path script = root / "bin" / "fake-open";
        const std::string opened = (root / "opened").string();
        const std::string release = (root / "release").string();
        test::write_text(script, "#!/bin/sh\n"
                                 "printf '%s\\n' \"$1\" >> \"" +
                                     opened +
                                     "\"\n"
                                     "i=0\n"
                                     "while [ ! -e \"" +
                                     release +
                                     "\" ] && [ $i -lt 600 ]; do\n"
                                     "  sleep 0.1; i=$((i+1))\n"
                                     "done\n"
                                     "echo done >> \"" +
                                     (root / "ended").string() + "\"\n");
        ::chmod(script.c_str(), 0755);
        test::write_text(
            root / "data" / "applications" / "kiv-fake-open.desktop",
            "[Desktop Entry]\nType=Application\nName=Fake opener\nExec=" + script.string() +
                " %u\nMimeType=text/plain;x-scheme-handler/kivtest;\n");
        test::write_text(root / "config" / "mimeapps.list",
                         "[Default Applications]\ntext/plain=kiv-fake-open.desktop\n"
                         "x-scheme-handler/kivtest=kiv-fake-open.desktop\n");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", "/usr/share", 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "no-config").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    static void TearDownTestSuite() {
        // Every launched application ends before its folder goes.
        test::write_text(dir_->path() / "release", "");
        const auto launched = [] {
            return lines_in(dir_->path() / "opened");
        };
        EXPECT_TRUE(
            test::wait_until([&] { return lines_in(dir_->path() / "ended") == launched(); }));
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path root() { return dir_->path(); }
    static std::size_t lines_in(const fs::path& file) {
        const std::string text = test::read_text(file);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    static std::string opened() { return test::read_text(root() / "opened"); }

    static test::TempDir* dir_;
};

test::TempDir* GioOpener::dir_ = nullptr;

TEST_F(GioOpener, OpensFilesAndAddressesWithoutWaitingForTheApplication) {
    // Names that an opener taking options would misread.
    const fs::path dashes = root() / "files" / "--";
    const fs::path option = root() / "files" / "-x.txt";
    test::write_text(dashes, "plain text\n");
    test::write_text(option, "plain text\n");

    ASSERT_TRUE(open_path_with_default_app(option));
    ASSERT_TRUE(test::wait_until([] { return !opened().empty(); }));
    // The application still waits to be released: the call did not wait
    // for it to finish.
    EXPECT_FALSE(fs::exists(root() / "release"));
    // A local file reaches the application as its path.
    EXPECT_EQ(opened(), option.string() + "\n");

    ASSERT_TRUE(open_uri_with_default_app("kivtest:hello?x=1"));
    ASSERT_TRUE(
        test::wait_until([] { return opened().find("kivtest:hello?x=1\n") != std::string::npos; }));

    const auto cwd = fs::current_path();
    fs::current_path(root() / "files");
    auto relative = open_path_with_default_app("--");
    fs::current_path(cwd);
    ASSERT_TRUE(relative) << relative.error();
    ASSERT_TRUE(test::wait_until(
        [&] { return opened().find(dashes.string() + "\n") != std::string::npos; }));
}

TEST_F(GioOpener, FailuresCarryTheSystemsText) {
    auto missing = open_path_with_default_app(root() / "files" / "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing.txt"), std::string::npos) << missing.error();

    auto unknown = open_uri_with_default_app("kiv-no-such-scheme:x");
    ASSERT_FALSE(unknown);
    EXPECT_FALSE(unknown.error().empty());
}

} // namespace
} // namespace kiv::shell_test
