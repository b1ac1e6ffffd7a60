// Files from outside the app's control: whatever stands at the path of a
// file the app reads, it neither blocks, nor exhausts memory, nor writes
// through a link planted there; a folder at a save's temporary name does not
// stop the saves, and a save that fails (a full disk) leaves nothing behind.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "core/json_file.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/settings.h"
#include "hub/guard_lock.h"
#include "platform/posix/files.h"
#include "platform/posix/unique_fd.h"
#include "shell/takeover.h"
#include "support/temp_dir.h"

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

namespace {

// Only over_cap is a regular file; the other four must be refused for their type, before their
// content matters.
enum class Kind { fifo, folder, dev_zero, socket, over_cap };

const char* kind_name(Kind k) {
    switch (k) {
    case Kind::fifo:
        return "FIFO";
    case Kind::folder:
        return "folder";
    case Kind::dev_zero:
        return "link to /dev/zero";
    case Kind::socket:
        return "socket";
    case Kind::over_cap:
        return "valid JSON past the cap";
    }
    // Not reached for the listed kinds. The switch has no default, so a compiler can warn when a
    // new kind lacks its name here.
    return "?";
}

// Puts a thing of `kind` at `path`; `valid` is a file's good text, padded
// with blanks past `cap` for `over_cap` (so only the cap refuses it).
void plant(Kind kind, const fs::path& path, std::uint64_t cap, const std::string& valid) {
    fs::create_directories(path.parent_path());
    switch (kind) {
    case Kind::fifo:
        // A plain open for reading would block here until a writer turns up, and none ever does.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Kind::folder:
        fs::create_directory(path);
        break;
    case Kind::dev_zero:
        // A reader that follows the link gets zeros without end, so reading up to the end of the
        // file would never stop growing.
        fs::create_symlink("/dev/zero", path);
        break;
    case Kind::socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path goes into a fixed array, so its length must be strictly smaller to leave room
        // for the closing null: with 108 bytes, as on Linux, 107 characters still fit.
        ASSERT_LT(path.native().size(), sizeof addr.sun_path);
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd); // the socket file stays
        break;
    }
    case Kind::over_cap:
        // The padding alone is as long as the cap, so any non-empty text ends up over it: 65536
        // blanks after the 6 bytes of "secret" make 65542 bytes.
        write_text(path, valid + std::string(cap, ' '));
        break;
    }
}

// Gives the wording the readers must use for a refusal. The cap is printed in plain bytes, so 64u
// << 10 appears as "larger than 65536 bytes".
std::string reason(Kind kind, std::uint64_t cap) {
    return kind == Kind::over_cap ? "larger than " + std::to_string(cap) + " bytes"
                                  : "not a regular file";
}

// Runs `body`; a reader that hangs ends the whole test run rather than
// leaving it stuck on a FIFO forever.
void finishes(const std::string& what, const std::function<void()>& body) {
    // The body gets a thread of its own, so that this one can stop waiting after 20 seconds.
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not finish\n", what.c_str());
        std::fflush(stderr);
        // A normal return is no way out here: the destructor of a future from std::async waits for
        // its thread, which would hang as well. _Exit runs no destructors and need not flush
        // streams, hence the flush before it.
        std::_Exit(1);
    }
    // Passes on an exception thrown by the body, which would otherwise be lost with the future.
    done.get();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

fs::path tmp_of(const fs::path& path) {
    return platform::posix::with_suffix(path, ".tmp");
}

} // namespace

TEST(OutsideFiles, NonRegularOrOversizedFilesAreUnreadableWithAReason) {
    const Kind kinds[] = {Kind::fifo, Kind::folder, Kind::dev_zero, Kind::socket, Kind::over_cap};
    for (Kind kind : kinds) {
        SCOPED_TRACE(kind_name(kind));
        // A fresh folder for each kind, so nothing moved aside or left in place in one round is
        // there in the next.
        TempDir dir;

        // settings.json: unreadable, moved aside, defaults.
        const fs::path settings = dir / "settings.json";
        plant(kind, settings, core::settings_file_cap, R"({"run_hub": true})");
        finishes("settings.json", [&] {
            auto loaded = core::load_json_file<core::Settings>(settings, core::parse_settings,
                                                               core::Unreadable::move_aside,
                                                               core::settings_file_cap);
            EXPECT_EQ(loaded.value, core::Settings{});
            ASSERT_TRUE(loaded.message);
            // Only the start of the message is fixed here; the name after "moved to" is not
            // compared, and the next check looks for the moved thing itself.
            EXPECT_TRUE(contains(*loaded.message, settings.string() + " could not be read: " +
                                                      reason(kind, core::settings_file_cap) +
                                                      "; moved to "))
                << *loaded.message;
            // symlink_status looks at the entry without following it, so a moved link counts as
            // itself and not as /dev/zero.
            EXPECT_TRUE(fs::symlink_status(dir / "settings.json.bad").type() !=
                        fs::file_type::not_found);
        });

        // state.json: unreadable, left in place, defaults.
        const fs::path state = dir / "state.json";
        plant(kind, state, core::runtime_state_file_cap, R"({"lid_engaged": true})");
        finishes("state.json", [&] {
            auto loaded = core::load_json_file<core::RuntimeState>(state, core::parse_runtime_state,
                                                                   core::Unreadable::leave_in_place,
                                                                   core::runtime_state_file_cap);
            // The planted text sets lid_engaged to true while the default is false, so a reader
            // that accepted the oversized file would be caught here.
            EXPECT_EQ(loaded.value, core::RuntimeState{});
            ASSERT_TRUE(loaded.message);
            // The whole message is compared, so it must end with the reason and claim no move.
            EXPECT_EQ(*loaded.message, state.string() + " could not be read: " +
                                           reason(kind, core::runtime_state_file_cap));
        });

        // chat.json: as if it had no folder.
        const fs::path chat = dir / "chat.json";
        plant(kind, chat, core::chat_settings_file_cap, R"({"kiv_home": "/srv/kiv"})");
        finishes("chat.json",
                 [&] { EXPECT_EQ(core::read_chat_settings(chat), core::ChatSettings{}); });

        // The predecessors' files: a message each, nothing taken over.
        const fs::path support = dir / "support";
        const fs::path old_settings = support / "com.kiv.melnor" / "settings.json";
        const fs::path old_chat = support / "com.kiv.desktop" / "settings.json";
        plant(kind, old_settings, core::settings_file_cap, R"({"run_hub": true})");
        plant(kind, old_chat, core::chat_settings_file_cap, R"({"kiv_home": "/srv/kiv"})");
        finishes("take-over", [&] {
            const auto messages = shell::take_over_predecessor_files(
                support, dir / "new" / "settings.json", dir / "new" / "chat.json");
            // Stops the body before the indexing below could run past the end. The order is fixed
            // too: the settings message comes before the chat message.
            ASSERT_EQ(messages.size(), 2u);
            EXPECT_EQ(messages[0], old_settings.string() + " could not be read: " +
                                       reason(kind, core::settings_file_cap));
            EXPECT_EQ(messages[1], old_chat.string() + " could not be read: " +
                                       reason(kind, core::chat_settings_file_cap));
            // Not even the target folder may be created when there is nothing to take over.
            EXPECT_FALSE(fs::exists(dir / "new"));
        });

        // control.token: no token, and why.
        const fs::path token = dir / "hub" / "control.token";
        // This cap is written out as a number, here and in the expected reason below; the two must
        // stay equal to the limit the token reader applies.
        plant(kind, token, 64u << 10, "secret");
        finishes("control.token", [&] {
            auto read = hub::read_control_token(token);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), "no control token in " + token.string() + " (" +
                                        reason(kind, 64u << 10) + ")");
        });
    }
}

// over_cap is left out because it is a regular file, which the log may keep. For the four kinds
// used, plant ignores the cap and the text, so 0 and an empty string do.
TEST(OutsideFiles, TheLogMovesAsideWhatIsNotARegularFile) {
    for (Kind kind : {Kind::fifo, Kind::folder, Kind::dev_zero, Kind::socket}) {
        SCOPED_TRACE(kind_name(kind));
        TempDir dir;
        const fs::path log_path = dir / "logs" / "app.log";
        plant(kind, log_path, 0, "");
        core::Logger log(log_path);
        // The capture redirects stderr for the whole process, so it also catches what the logger
        // prints from the thread that finishes starts.
        testing::internal::CaptureStderr();
        finishes("app.log", [&] {
            log.log_text("first");
            log.log_text("second");
        });
        const std::string err = testing::internal::GetCapturedStderr();
        // Checked without following links: a link that happens to lead to a regular file must not
        // pass as the new log.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log_path)));
        EXPECT_TRUE(contains(read_text(log_path), " first\n")) << read_text(log_path);
        EXPECT_TRUE(contains(read_text(log_path), " second\n"));
        EXPECT_NE(fs::symlink_status(log.rotated_path()).type(), fs::file_type::not_found);
        // Of the kinds tried here only dev_zero is a link, and the logger names the link itself,
        // not the device behind it.
        const std::string what =
            kind == Kind::dev_zero ? "is a symbolic link" : "is not a regular file";
        EXPECT_TRUE(contains(err, "kiv-app: " + log_path.string() + " " + what + "; moved to " +
                                      log.rotated_path().string() + "\n"))
            << err;
    }
}

TEST(OutsideFiles, WritesNeverGoThroughAPlantedLink) {
    // One row per writer. For the three saves the link sits at the temporary name and the text
    // must arrive under the final name; for the log both are the same path.
    struct Case {
        const char* planted; // relative to the data folder
        std::function<void(const fs::path& data)> write;
        const char* written; // the file that must hold the new text
        const char* expect;  // part of that text
    };
    const Case cases[] = {
        {"settings.json.tmp",
         [](const fs::path& data) {
             core::Settings s;
             s.run_hub = true;
             ASSERT_TRUE(core::write_settings_file(data / "settings.json", s));
         },
         "settings.json", "\"run_hub\": true"},
        {"state.json.tmp",
         [](const fs::path& data) {
             core::RuntimeState s;
             s.lid_engaged = true;
             ASSERT_TRUE(core::write_runtime_state_file(data / "state.json", s));
         },
         "state.json", "\"lid_engaged\": true"},
        {"chat.json.tmp",
         [](const fs::path& data) {
             core::ChatSettings c;
             c.kiv_home = "/srv/kiv";
             ASSERT_TRUE(core::write_chat_settings(c, data / "chat.json"));
         },
         "chat.json", "/srv/kiv"},
        {"logs/app.log",
         [](const fs::path& data) {
             core::Logger log(data / "logs" / "app.log");
             // The logger reports on stderr what it moves aside; the text is caught and dropped,
             // since this test only looks at the files.
             testing::internal::CaptureStderr();
             log.log_text("a line for the log");
             testing::internal::GetCapturedStderr();
         },
         "logs/app.log", "a line for the log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.planted);
        TempDir dir;
        const fs::path data = dir / "data";
        const fs::path victim = dir / "victim";
        const std::string precious = "the test's own bytes\n";
        write_text(victim, precious);
        // Set outright so that the mode does not depend on the umask; the check after the write
        // then also notices a chmod that went through the link.
        fs::permissions(victim, fs::perms(0644));
        // Makes the data folder itself for the first three rows and data/logs for the last, so the
        // link can be planted before the writer runs.
        fs::create_directories((data / c.planted).parent_path());
        fs::create_symlink(victim, data / c.planted);

        c.write(data);

        EXPECT_EQ(read_text(victim), precious);
        struct stat st {};
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        // The mask keeps the set-user-ID, set-group-ID and sticky bits as well as the permissions,
        // so a change to any of them shows.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // The written name must be a file in its own right; a link to the victim would fail here
        // even if the text could be read through it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / c.written)));
        EXPECT_TRUE(contains(read_text(data / c.written), c.expect));
    }
}

TEST(OutsideFiles, ALinkedSettingsFileIsReadAndReplacedOnSave) {
    TempDir dir;
    const fs::path elsewhere = dir / "elsewhere.json";
    const std::string text = R"({"run_hub": true})";
    write_text(elsewhere, text);
    // The data folder is made by the save, for the user alone.
    const fs::path data = dir / "data";
    fs::create_directories(data.parent_path());
    const fs::path settings = data / "settings.json";
    auto saved = core::write_settings_file(settings, core::Settings{});
    ASSERT_TRUE(saved);
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The saved file has to go first, because creating a symbolic link fails when the name is
    // taken.
    fs::remove(settings);
    fs::create_symlink(elsewhere, settings);
    auto loaded = core::load_json_file<core::Settings>(
        settings, core::parse_settings, core::Unreadable::move_aside, core::settings_file_cap);
    EXPECT_TRUE(loaded.value.run_hub);
    EXPECT_FALSE(loaded.message);
    // Reading follows the link, but saving must replace the link itself: the name becomes a
    // regular file and the file it pointed to keeps its text.
    ASSERT_TRUE(core::write_settings_file(settings, core::Settings{}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings)));
    EXPECT_EQ(read_text(elsewhere), text);
}

TEST(OutsideFiles, AFolderAtASavesTemporaryNameIsMovedAsideAndTheSaveGoesAhead) {
    TempDir dir;
    const fs::path settings = dir / "settings.json";
    const fs::path tmp = dir / "settings.json.tmp";
    const fs::path aside = dir / "settings.json.tmp.bad";
    // The file inside makes the folder non-empty, so it can't be cleared away with a plain rmdir,
    // and it shows later that the move kept the contents.
    write_text(tmp / "inside" / "kept", "someone's bytes");
    core::Settings s;
    s.run_hub = true;
    ASSERT_TRUE(core::write_settings_file(settings, s));
    EXPECT_TRUE(contains(read_text(settings), "\"run_hub\": true"));
    // Asks about the entry itself, so a dangling link left at the temporary name would count as a
    // leftover too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(read_text(aside / "inside" / "kept"), "someone's bytes");

    // Once more, with the name to move it to taken too: the save fails and
    // says which folder is in the way; the file stays as it was.
    write_text(tmp / "again", "more bytes");
    // The folder moved by the first save still stands at the aside name with a file in it, and a
    // rename can't replace a non-empty folder.
    auto failed = core::write_settings_file(settings, core::Settings{});
    ASSERT_FALSE(failed);
    // The text after the last colon is the system's reason and is left out of the comparison.
    EXPECT_TRUE(failed.error().starts_with(
        tmp.string() + " is a folder and could not be moved aside to " + aside.string() + ": "))
        << failed.error();
    EXPECT_EQ(read_text(tmp / "again"), "more bytes");
    EXPECT_TRUE(contains(read_text(settings), "\"run_hub\": true"));
}

TEST(OutsideFiles, AFailedSaveLeavesNoTemporaryFile) {
    TempDir dir;
    // The rename fails: a folder stands where the file goes.
    const fs::path blocked = dir / "blocked" / "state.json";
    // Creating "inside" turns state.json itself into a folder, and a file can't be renamed over a
    // folder.
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(core::write_runtime_state_file(blocked, core::RuntimeState{}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_of(blocked))));

    // The disk is full: a file system of its own, 64 KiB, filled up.
    const fs::path small = dir / "small";
    fs::create_directory(small);
    if (::mount("kiv-test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "size=64k,mode=0700") != 0) {
        // Skipping returns from the test at this point; the checks on the failed rename have
        // already run by then.
        GTEST_SKIP() << "a 64 KiB tmpfs could not be mounted (" << std::strerror(errno)
                     << "); the full-disk case needs root with CAP_SYS_ADMIN";
    }
    // Unmounts on every way out, including a failed ASSERT. It is declared after the TempDir and
    // so destroyed before it, which takes the mount away before the folder goes. MNT_DETACH lets
    // the unmount succeed even if something in there is still open.
    struct Unmount {
        const fs::path& at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const fs::path state = small / "state.json";
    core::RuntimeState engaged;
    engaged.lid_engaged = true;
    // Saved while there is still room, so that the failing save has an earlier file it could
    // damage.
    ASSERT_TRUE(core::write_runtime_state_file(state, engaged));
    const std::string saved = read_text(state);
    {
        // The descriptor lives only in this block. A deleted file keeps its space while it is
        // open, so removing the filler later would free nothing if this were not closed first.
        platform::posix::UniqueFd filler(
            ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(filler);
        const std::string block(4096, 'f');
        // A write that only partly fits returns a short count and the loop goes on; the next one
        // returns -1 and ends it. errno is checked straight after, before another call can change
        // it.
        while (::write(filler.get(), block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }

    const auto failed = core::write_runtime_state_file(state, core::RuntimeState{});
    ASSERT_FALSE(failed);
    // The caller must get the disk-full error itself, not one from clearing up after it.
    EXPECT_EQ(failed.error(), platform::posix::os_error(ENOSPC));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_of(state))));
    // The old state is still there byte for byte, so a failed save costs only the new values.
    EXPECT_EQ(read_text(state), saved);

    // With room again, the next save goes ahead.
    fs::remove(small / "filler");
    // Writes the default state, whose lid_engaged is false, over the saved true, so the check
    // below can't pass on the old file.
    ASSERT_TRUE(core::write_runtime_state_file(state, core::RuntimeState{}));
    EXPECT_TRUE(contains(read_text(state), "\"lid_engaged\": false"));
}
