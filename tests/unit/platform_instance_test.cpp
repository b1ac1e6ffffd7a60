/*
 * Tests the private folder that holds the single-instance lock and socket, the handover of a
 * second launch to the running app, and the restart in place. The running app is either a headless
 * app in this process or the helper program in a process of its own, which can be stopped, starved
 * of descriptors or restarted without harm to the test. Each test works in its own temporary
 * folder, so locks and sockets of different tests do not meet. Results come back through a shared
 * Journal, exit codes, or the output files of an InstanceChild.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/posix/local_socket.h"
#include "platform/posix/self_exec.h"
#include "platform/posix/spawn.h"
#include "platform/single_instance.h"
#include "platform_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// POSIX leaves it to the program to declare this. Both ways of starting the helper pass the test's
// environment on through it.
extern char** environ;

namespace kiv::platform {
namespace {

using namespace test_support;
namespace fs = std::filesystem;

// Runs the helper program and returns its exit status.
int run_child(const std::vector<std::string>& args) {
    // Owns the strings that argv points into. It must be complete before the pointers are taken,
    // since a later insert could move them.
    std::vector<std::string> all{KIV_PLATFORM_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Reports failure by returning an error number, not by -1 and errno, hence the comparison with
    // 0. The child shares this process's standard streams.
    if (posix_spawn(&pid, KIV_PLATFORM_CHILD, nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that case is tried again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status. It gives -1, which no real status (0 to 255)
    // can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The helper program as a process of its own, its standard input a pipe the
// test holds and its standard output and error kept in files.
class InstanceChild {
public:
    InstanceChild(const fs::path& dir, const std::string& name, std::vector<std::string> args)
        : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
        auto out = posix::open_for_append(out_);
        auto err = posix::open_for_append(err_);
        EXPECT_TRUE(out && err);
        // Leaves child_ empty, so exit_code later gives nullopt instead of touching a child that
        // was not started.
        if (!out || !err) {
            return;
        }
        posix::SpawnOptions o;
        o.program = KIV_PLATFORM_CHILD;
        o.args = std::move(args);
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Splits at the first equals sign, so a value may contain more of them: "A=b=c" gives
            // the name "A" and the value "b=c". Entries without one are skipped.
            if (const auto eq = entry.find('='); eq != std::string::npos) {
                o.env[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
        }
        o.in = posix::Stdio::piped();
        // The descriptors are only lent here. The local out and err must stay open until spawn has
        // run, and may close after it, as the child has its own copies.
        o.out = posix::Stdio::from_fd(out->get());
        o.err = posix::Stdio::from_fd(err->get());
        auto child = posix::spawn(o);
        EXPECT_TRUE(child) << (child ? "" : child.error());
        if (child) {
            child_ = std::move(*child);
            // Holding the write end keeps a "primary" or "crowded" helper running; it reads its
            // standard input until the end and then leaves.
            in_ = child_->take_stdin();
        }
    }
    ~InstanceChild() {
        // The order matters: closing the pipe tells the helper to end, and SIGCONT then wakes it
        // if a test left it stopped, since a stopped process could not notice the closed pipe.
        // exit_code collects it, or kills it if it still does not end.
        in_.reset();
        if (child_ && !child_->collected_status()) {
            (void)child_->kill(SIGCONT);
            EXPECT_TRUE(exit_code()) << "the child did not end";
        }
    }
    InstanceChild(const InstanceChild&) = delete;
    InstanceChild& operator=(const InstanceChild&) = delete;

    std::string out() const { return test::read_text(out_); }
    std::string err() const { return test::read_text(err_); }
    // Compares the whole output so far, not just the newest part, so the expected text grows with
    // each step: "ready\n", then "ready\nfull\n".
    bool says(const std::string& text) const {
        return test::wait_until([&] { return out() == text; });
    }
    // A failed ASSERT leaves only this function, not the test that called it. The same holds for
    // poke.
    void signal(int number) { ASSERT_TRUE(child_ && child_->kill(number)); }
    void poke() {
        // The value does not matter; a "crowded" helper waits for one byte before it gives its
        // descriptors back.
        const char byte = 1;
        ASSERT_EQ(::write(in_.get(), &byte, 1), 1);
    }
    // How the child ended, when it did so by itself within a generous
    // deadline; otherwise it is killed and there is none.
    std::optional<int> exit_code() {
        if (!child_) {
            return std::nullopt;
        }
        // An error from try_wait also stops the polling, as waiting longer would not help. The
        // wait() below then decides what is returned.
        const bool ended = test::wait_until([&] {
            auto done = child_->try_wait();
            return !done || done->has_value();
        });
        if (!ended) {
            (void)child_->kill(SIGKILL);
            (void)child_->wait();
            return std::nullopt;
        }
        auto status = child_->wait();
        return status ? posix::exit_code_of(*status) : std::nullopt;
    }

private:
    fs::path out_;
    fs::path err_;
    std::unique_ptr<posix::Child> child_;
    posix::UniqueFd in_;
};

// A second launch in this process, kept alive to see the outcome: why the
// build did not give it an app.
std::string launch_in_this_process(const fs::path& folder) {
    // With exit_after_handover left on, a successful handover would end the test program itself.
    // Switched off, build returns the reason as an error.
    auto second = test_builder();
    ui::SingleInstanceOptions keep;
    keep.folder = folder;
    keep.exit_after_handover = false;
    second.single_instance({}, keep);
    auto built = second.build(std::make_unique<headless::HeadlessBackend>());
    return built ? "the launch became the running app" : built.error();
}

std::string thread_name() {
    // Linux names hold at most 15 characters and a terminator, so 32 bytes are enough. If the call
    // fails, the zeroed buffer gives an empty name.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(PrivateDir, OnlyAFolderOfOurOwnIsUsed) {
    test::TempDir dir;
    const fs::path fresh = dir / "fresh";
    ASSERT_TRUE(posix::ensure_private_dir(fresh));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const fs::path wide = dir / "wide";
    ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
    // mkdir cuts its mode by the umask: under 077 the folder would already be 0700, and the test
    // would not show that ensure_private_dir narrows it.
    ASSERT_EQ(::chmod(wide.c_str(), 0755), 0);
    ASSERT_TRUE(posix::ensure_private_dir(wide));
    ASSERT_EQ(::stat(wide.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const fs::path file = dir / "file";
    test::write_text(file, "x");
    auto not_dir = posix::ensure_private_dir(file);
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error(), file.string() + " is not a folder");

    const fs::path link = dir / "link";
    // The target is the folder accepted above, so a refusal can only be due to the link itself.
    fs::create_directory_symlink(fresh, link);
    EXPECT_FALSE(posix::ensure_private_dir(link)) << "a link could lead anywhere";

    const fs::path foreign = dir / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    // Giving a folder to another user needs a privileged process, so the test has to run with that
    // right. The mode is already 0700, which leaves the owner as the one reason to refuse.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = posix::ensure_private_dir(foreign);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), foreign.string() + " belongs to another user");
}

TEST(PrivateDir, ThePeersUserIsKnown) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    posix::UniqueFd a(fds[0]);
    posix::UniqueFd b(fds[1]);
    auto uid = posix::peer_uid(a.get());
    ASSERT_TRUE(uid);
    // Both ends were made by this process, so the peer's user must be its own effective user.
    EXPECT_EQ(*uid, ::geteuid());
}

TEST(SingleInstance, ASecondLaunchReachesTheRunningAppOnAWorkerThread) {
    test::TempDir dir;
    const fs::path folder = dir / "instance";
    // What a copy that crashed leaves behind does not stop the next one.
    ASSERT_TRUE(posix::ensure_private_dir(folder));
    // A plain file now sits on the socket's path, where a bind would fail until it is removed. The
    // lock file exists too but nobody holds it, so its mere presence must not count as a running
    // app.
    test::write_text(folder / "instance.sock", "stale");
    test::write_text(folder / "instance.lock", "");

    // Shared with the handler, which lives in the app and writes from another thread while the
    // test reads.
    auto launches = std::make_shared<Journal>();
    auto builder = test_builder();
    ui::SingleInstanceOptions options;
    options.folder = folder;
    builder.single_instance(
        [launches](ui::App& app, std::vector<std::string> args, std::string cwd) {
            // Begins the line with "main" or the worker's name, so one comparison checks the
            // thread, the last argument and the folder together.
            launches->add((app.on_main_thread() ? "main " : thread_name() + " ") +
                          (args.empty() ? "" : args.back()) + " in " + cwd);
        },
        options);
    auto run = start(std::move(builder), stay_in_tray());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->app().plugins(), std::vector<std::string>{"single-instance"});

    EXPECT_EQ(launch_in_this_process(folder),
              "the app is running already; the launch was handed over to it");
    ASSERT_TRUE(test::wait_until([&] { return launches->size() == 1; }));
    const std::string cwd = fs::current_path().string();
    // The launch made in this process hands over this process's own command line, so its last
    // argument is the one to expect.
    auto own_args = posix::capture_self_image();
    ASSERT_TRUE(own_args);
    EXPECT_EQ(launches->lines()[0], "kiv-task " + own_args->argv.back() + " in " + cwd);

    // A real second process hands over and ends.
    EXPECT_EQ(run_child({"second", folder.string(), "--from-the-dock"}), 0);
    ASSERT_TRUE(test::wait_until([&] { return launches->size() == 2; }));
    // The child inherits the test's working folder, so the same cwd is expected. Its last argument
    // shows that the launch came from the child's command line.
    EXPECT_EQ(launches->lines()[1], "kiv-task --from-the-dock in " + cwd);
}

TEST(SingleInstance, IdleConnectionsDoNotHoldUpTheNextLaunch) {
    test::TempDir dir;
    const fs::path folder = dir / "instance";
    auto launches = std::make_shared<Journal>();
    auto builder = test_builder();
    ui::SingleInstanceOptions options;
    options.folder = folder;
    builder.single_instance(
        [launches](ui::App&, std::vector<std::string>, std::string) { launches->add("launch"); },
        options);
    auto run = start(std::move(builder), stay_in_tray());
    ASSERT_TRUE(run);

    // The user's own processes that connected and then said nothing (a
    // stopped launch, say): more of them than fit in the launch's wait.
    std::vector<posix::UniqueFd> idle;
    // Each connection is kept in idle, because letting the descriptor go would close it and the
    // app would no longer have it to wait for.
    for (int i = 0; i < 20; ++i) {
        auto fd = posix::connect_local(folder / "instance.sock", std::chrono::seconds(5));
        ASSERT_TRUE(fd) << fd.error();
        idle.push_back(std::move(*fd));
    }
    // One that sends half a launch and stops.
    ASSERT_TRUE(posix::send_all(idle.back().get(), R"({"args":["kiv"],)", std::chrono::seconds(5)));

    EXPECT_EQ(launch_in_this_process(folder),
              "the app is running already; the launch was handed over to it");
    // Exactly one launch: neither the silent connections nor the unfinished message may reach the
    // handler.
    ASSERT_TRUE(test::wait_until([&] { return launches->size() == 1; }));

    // A real second process too.
    EXPECT_EQ(run_child({"second", folder.string()}), 0);
    ASSERT_TRUE(test::wait_until([&] { return launches->size() == 2; }));
}

TEST(SingleInstance, ASecondLaunchEndsInTimeWhileTheRunningAppIsStopped) {
    test::TempDir dir;
    const fs::path folder = dir / "instance";
    InstanceChild running(dir.path(), "running", {"primary", folder.string()});
    ASSERT_TRUE(running.says("ready\n"));
    // The kernel still accepts connections into the socket's queue for a stopped process. The
    // first launches can therefore connect and wait for an answer that does not come, until the
    // queue is full.
    running.signal(SIGSTOP);

    // Launches until well past what the stopped app's queue holds: each
    // ends by itself, told that the app did not answer.
    const std::string told = "kiv-app: kiv is running already but did not answer: ";
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("launch " + std::to_string(i + 1));
        // Each launch has its own output files, since they are opened for appending and would mix
        // the messages. 200 is the wait for an answer in milliseconds.
        InstanceChild launch(dir.path(), "launch-" + std::to_string(i),
                             {"impatient", folder.string(), "200"});
        // The helper's own returns for this mode are 3 and 4, so 1 means that the build ended the
        // process itself.
        ASSERT_EQ(launch.exit_code(), 1);
        const std::string err = launch.err();
        EXPECT_EQ(err.substr(0, told.size()), told);
        // By the twelfth launch the queue has to be full, so the reason is now a refused
        // connection. The earlier launches are checked only up to the common beginning, as their
        // reason may differ.
        if (i == 11) {
            EXPECT_EQ(err,
                      told + (folder / "instance.sock").string() + " takes no more connections\n");
        }
    }

    // Once it runs again it answers the next launch.
    running.signal(SIGCONT);
    // The wait is 20 s because connections of the earlier launches are still queued ahead of this
    // one.
    InstanceChild later(dir.path(), "later", {"impatient", folder.string(), "20000"});
    EXPECT_EQ(later.exit_code(), 0);
}

TEST(SingleInstance, RunningOutOfDescriptorsIsToldOnceAndAcceptingRests) {
    test::TempDir dir;
    const fs::path folder = dir / "instance";
    InstanceChild running(dir.path(), "running", {"crowded", folder.string()});
    // Waiting for "full" makes sure the helper has used up its descriptors before the connection
    // below is made.
    ASSERT_TRUE(running.says("ready\nfull\n"));

    // A launch the app cannot take while it has no descriptor to spare.
    auto fd = posix::connect_local(folder / "instance.sock", std::chrono::seconds(5));
    ASSERT_TRUE(fd) << fd.error();
    // A whole launch as it goes over the socket: one JSON object with args and cwd, ended by a
    // newline. Connecting and sending succeed although the app cannot accept yet, because the
    // kernel queues both.
    ASSERT_TRUE(posix::send_all(fd->get(), "{\"args\":[\"kiv\"],\"cwd\":\"/\"}\n",
                                std::chrono::seconds(5)));
    const std::string told =
        "kiv-app: the single-instance socket failed: Too many open files (os error 24)\n";
    // The failure must have been reported before the descriptors are given back; otherwise the
    // test could pass without the app ever running short.
    ASSERT_TRUE(test::wait_until([&] { return !running.err().empty(); }));

    // With descriptors back it takes the launch after its rest.
    running.poke();
    // The waiting connection is the same one as before, so the launch was delayed and not lost.
    // The 20 s leave room for the app's pause between attempts.
    auto answer = posix::read_line(fd->get(), 64, std::chrono::seconds(20));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "ok");
    ASSERT_TRUE(running.says("ready\nfull\nlaunch\n"));
    // Told once, while trying again at once would have told it on every
    // pass of a spinning loop.
    const std::string err = running.err();
    // Counts the lines only after the launch went through, so repeated reports from the whole time
    // of shortage would show up here.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), told);
}

TEST(SingleInstance, LaunchesBeforeTheSetupEndsWaitForIt) {
    auto order = std::make_shared<Journal>();
    test::TempDir dir;
    auto builder = test_builder();
    ui::SingleInstanceOptions options;
    options.folder = dir / "instance";
    builder.single_instance(
        [order](ui::App&, std::vector<std::string>, std::string) { order->add("launch"); },
        options);
    builder.setup([order](ui::App& app) {
        // Made from inside the setup, so the launch is certain to come before the setup ends.
        app.second_launch({"kiv"}, "/");
        // Gives a launch that does not wait the time to run first. It would then write "launch"
        // ahead of "setup done" and fail the comparison below.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        order->add("setup done");
        return base::Status{};
    });
    auto run = start(std::move(builder), stay_in_tray());
    ASSERT_TRUE(run);
    ASSERT_TRUE(test::wait_until([&] { return order->size() == 2; }));
    EXPECT_EQ(order->lines(), (std::vector<std::string>{"setup done", "launch"}));
}

TEST(SingleInstance, AnUnusableFolderLeavesTheAppRunningWithoutTheLock) {
    test::TempDir dir;
    // The folder cannot be made where a file already has the name, so the lock cannot be taken.
    // That must cost the app its single-instance service, not its start.
    test::write_text(dir / "taken", "a file where the folder should be");
    auto builder = test_builder();
    ui::SingleInstanceOptions options;
    options.folder = dir / "taken";
    builder.single_instance({}, options);
    auto run = start(std::move(builder), stay_in_tray());
    EXPECT_TRUE(run);
}

TEST(SingleInstance, TheDefaultFolderIsTheUsersRuntimeFolder) {
    auto env = [](std::optional<std::string> runtime) {
        return [runtime](const char* name) -> std::optional<std::string> {
            return std::string(name) == "XDG_RUNTIME_DIR" ? runtime : std::nullopt;
        };
    };
    EXPECT_EQ(ui::default_instance_folder("com.kiv.app", env("/run/user/1000")),
              fs::path("/run/user/1000/com.kiv.app"));
    // The user number keeps the folders of different users apart in the shared /tmp.
    const std::string fallback = "/tmp/com.kiv.app-" + std::to_string(::geteuid());
    EXPECT_EQ(ui::default_instance_folder("com.kiv.app", env(std::nullopt)), fs::path(fallback));
    // A relative path would depend on where the app was started, so it is treated like a missing
    // value.
    EXPECT_EQ(ui::default_instance_folder("com.kiv.app", env("relative")), fs::path(fallback));
}

TEST(Restart, TheRestartCodeStartsTheAppAgainInPlace) {
    test::TempDir dir;
    const fs::path marker = dir / "marker";
    // The status is that of the second run: starting again in place keeps the process id, so the
    // waitpid in run_child follows the helper through the restart.
    EXPECT_EQ(run_child({"restart", (dir / "instance").string(), marker.string()}), 0);
    const std::string text = test::read_text(marker);
    auto first_nl = text.find('\n');
    ASSERT_NE(first_nl, std::string::npos);
    const std::string first = text.substr(0, first_nl);
    // For process 42 the marker must read "run 42", "run 42", "primary". A restart through a new
    // process would show two different numbers, and a lock still held would write "not primary"
    // instead.
    EXPECT_EQ(text, first + "\n" + first + "\nprimary\n")
        << "the same process runs twice and can take the lock again";
}

} // namespace
} // namespace kiv::platform
