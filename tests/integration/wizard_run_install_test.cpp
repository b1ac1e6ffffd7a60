// Installing uv and the assistant with the fake uv and the fake curl (both
// under tests/fakes/bin; the "download" is a local script).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/posix/spawn.h"
#include "support/temp_dir.h"
#include "unit/wizard_run_env.h"
#include "wizard/install.h"
#include "wizard/wizard_state.h"

namespace kiv::wizard_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads one JSON value per line in file order, so back() is the latest call. A file that does not
// exist gives an empty list, because the first getline already fails; a line that is not JSON
// throws and so fails the test.
std::vector<json> read_calls(const fs::path& file) {
    std::vector<json> calls;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        calls.push_back(json::parse(line));
    }
    return calls;
}

// Looks only at the direct children of root, which must exist, or the iterator throws. The tests
// call it after an install to see that the download folder was removed again, whichever way the
// install ended.
bool has_uv_folder(const fs::path& root) {
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename().string().starts_with("kiv-app-uv-")) {
            return true;
        }
    }
    return false;
}

// Runs a program to its end with its output dropped; its exit code, or -1.
int run_quietly(const fs::path& program, std::vector<std::string> args, const fs::path& cwd) {
    platform::posix::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.cwd = cwd;
    options.env = {{"PATH", "/usr/bin:/bin"}};
    auto child = platform::posix::spawn(options);
    if (!child) {
        return -1;
    }
    auto status = (*child)->wait();
    // A failed wait and a status that holds no exit code both become -1, so a caller that compares
    // with 0 treats each of them as a failure.
    return status ? platform::posix::exit_code_of(*status).value_or(-1) : -1;
}

// An HTTPS site on the loopback host whose certificate, made for the test,
// nobody trusts: openssl's test server, answering a GET with the file of
// that path under its folder.
class UntrustedSite {
public:
    // Failures do not throw: they leave made_ false or port_ at 0, and up() reports both. A test
    // has to check up() before it uses url(), which would otherwise name port 0.
    explicit UntrustedSite(const fs::path& root) : www_(root / "www") {
        fs::create_directories(www_);
        const fs::path key = root / "key.pem";
        const fs::path cert = root / "cert.pem";
        // With -x509 the certificate is signed by its own key, and -nodes leaves that key
        // unencrypted, so the server can start without asking for a passphrase. The subjectAltName
        // matches the address in url(), which leaves the missing trust as the reason for curl to
        // refuse it.
        made_ = run_quietly(openssl,
                            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             key.string(), "-out", cert.string(), "-days", "2", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                            root) == 0;
        if (!made_) {
            return;
        }
        platform::posix::SpawnOptions options;
        options.program = openssl;
        // Port 0 lets the kernel choose a free port, so the real number is known only from what
        // the server prints.
        options.args = {"s_server",    "-accept", "127.0.0.1:0", "-cert",
                        cert.string(), "-key",    key.string(),  "-WWW"};
        // The server looks up requested paths under its working folder. The key and the
        // certificate stay one level above it.
        options.cwd = www_;
        options.env = {{"PATH", "/usr/bin:/bin"}};
        options.out = platform::posix::Stdio::piped();
        // A group of its own lets the destructor kill the whole group without hitting the test
        // process.
        options.new_process_group = true;
        auto child = platform::posix::spawn(options);
        if (!child) {
            return;
        }
        server_ = std::move(*child);
        out_ = server_->take_stdout();
        // It names its port in a line "ACCEPT 127.0.0.1:<port>".
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // While "ACCEPT" has not arrived, the inner find gives npos, and a search from npos finds
        // nothing either, so the loop goes on. Waiting for the newline after it keeps a port that
        // arrives in two reads, such as "43" and then "571", from being taken half read.
        while (said.find('\n', said.find("ACCEPT")) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out_.get(), POLLIN, 0};
            // Reading only after poll reports something keeps read from blocking past the
            // deadline. A timeout or an interrupted poll just goes back to the loop's clock check.
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char chunk[256];
            const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
            // Zero means the server closed its output, most likely by exiting, so no port line can
            // follow.
            if (n <= 0) {
                break;
            }
            said.append(chunk, static_cast<std::size_t>(n));
        }
        const auto accept = said.find("ACCEPT 127.0.0.1:");
        if (accept != std::string::npos) {
            port_ = std::atoi(said.c_str() + accept + std::strlen("ACCEPT 127.0.0.1:"));
        }
    }
    // The wait after the kill reaps the server, so no zombie stays behind. server_ is empty when
    // the certificate or the start failed, and then there is nothing to end.
    ~UntrustedSite() {
        if (server_) {
            (void)server_->kill_group(SIGKILL);
            (void)server_->wait();
        }
    }
    UntrustedSite(const UntrustedSite&) = delete;
    UntrustedSite& operator=(const UntrustedSite&) = delete;

    bool up() const { return made_ && port_ > 0; }
    // The path is relative to the served folder and must not begin with a slash: joining an
    // absolute path would replace www_, and url() adds the slash itself.
    void serve(const std::string& path, std::string_view body) {
        fs::create_directories((www_ / path).parent_path());
        test::write_text(www_ / path, body);
    }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }

    static inline const fs::path openssl = "/usr/bin/openssl";

private:
    fs::path www_;
    bool made_ = false;
    std::unique_ptr<platform::posix::Child> server_;
    platform::posix::UniqueFd out_;
    int port_ = 0;
};

// Gives each test a fresh temporary folder with its own home, temp root and fake curl, so call
// logs and settings of one test cannot reach another. Tests change options, env or the fakes' JSON
// files first, then call install() and look at events.
class InstallTest : public ::testing::Test {
protected:
    // Writing to a pipe whose reader has gone would otherwise end the whole test program by
    // SIGPIPE; ignored, the write fails with an error instead.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    InstallTest() {
        fs::create_directories(home());
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "curlbin");
        // The fake is copied because its settings (fake_curl.json) and its call log
        // (fake_curl.calls.jsonl) lie beside the program, and each test needs its own pair.
        fs::copy_file(fs::path(KIV_FAKES_DIR) / "bin" / "curl", curl());
        env.set("HOME", home().string());
        env.set("UV_CACHE_DIR", (dir / "cache").string());
        context.home = home();
        // Taken after HOME and UV_CACHE_DIR are set. A test that sets a further variable has to
        // assign it again, as the one with XDG_CONFIG_HOME does.
        context.env_names = env.names;
        context.hub.path = "/usr/bin:/bin";
        context.hub.data_dir = dir / "data";
        options.curl = curl();
        options.temp_root = dir / "tmp";
    }

    fs::path home() const { return dir / "home"; }
    fs::path uv() const { return home() / ".local" / "bin" / "uv"; }
    fs::path curl() const { return dir / "curlbin" / "curl"; }

    // Puts the fake where uv() points and its settings beside it. Call it once per test: copy_file
    // throws when the target already exists.
    void install_fake_uv(const json& config = json::object()) {
        fs::create_directories(uv().parent_path());
        fs::copy_file(fs::path(KIV_FAKES_DIR) / "bin" / "uv", uv());
        test::write_text(uv().parent_path() / "fake_uv.json", config.dump());
    }

    // Runs one install to its end with the fixture's settings. The callbacks lock because they may
    // come from another thread; the tests read log and events without the lock, but only after
    // this has returned.
    base::Result<wizard::StepOutcome> install(wizard::InstallWhat what) {
        return wizard::run_install(
            context, env, state, what, options,
            [this](std::string line) {
                std::lock_guard lock(mutex);
                log.push_back(std::move(line));
            },
            [this](std::string text) {
                std::lock_guard lock(mutex);
                events.push_back(json::parse(text));
                // The cancel comes from inside the callback, right after the chosen event is
                // recorded, so it falls at a known point rather than after a guessed delay. An
                // event without a phase counts as "" here. The mutex is still held, so the cancel
                // must not call these callbacks on this thread.
                if (cancel_on_phase && events.back().value("phase", "") == *cancel_on_phase) {
                    wizard::cancel_running_step(state);
                }
            });
    }

    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const json& e : events) {
            // A progress event is listed by its phase and others by their event name, which lets
            // one flat list such as download, install_uv, text, ended show the whole course.
            names.push_back(e.value("phase", e.value("event", "?")));
        }
        return names;
    }

    test::TempDir dir;
    MapEnv env;
    wizard::WizardContext context;
    wizard::InstallOptions options;
    wizard::Wizard state;
    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<json> events;
    std::optional<std::string> cancel_on_phase;
};

// The closing event of a step that ended by itself: only the code varies, and signal is present as
// null. Comparing json objects ignores the order of their keys.
json ended(int code) {
    return json{{"event", "ended"},
                {"code", code},
                {"signal", nullptr},
                {"timed_out", false},
                {"cancelled", false}};
}

TEST_F(InstallTest, UvPresentIsReportedWithoutADownload) {
    install_fake_uv();
    auto outcome = install(wizard::InstallWhat::uv);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (wizard::StepOutcome{0, std::nullopt, false, false}));
    EXPECT_EQ(events, (std::vector<json>{
                          json{{"event", "progress"}, {"phase", "found"}, {"uv", uv().string()}},
                          ended(0)}));
    // The fake curl logs its calls to this file, so its absence shows that no download was tried.
    EXPECT_FALSE(fs::exists(dir / "curlbin" / "fake_curl.calls.jsonl"));
    EXPECT_TRUE(wizard::begin_step(state)); // the slot is free again
}

TEST_F(InstallTest, UvMissingIsDownloadedAndInstalled) {
    auto outcome = install(wizard::InstallWhat::uv);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 0);
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"download", "install_uv", "text", "text", "ended"}));
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (json{{"event", "progress"},
                                    {"phase", "download"},
                                    {"url", std::string(wizard::uv_installer_url)}}));
    EXPECT_EQ(events.back(), ended(0));
    std::vector<std::string> names = event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "install_uv"), 1);
    EXPECT_NE(std::find(events.begin(), events.end(),
                        json{{"event", "text"},
                             {"line", "installed uv to " + home().string() + "/.local/bin"}}),
              events.end());
    // The installer put uv where the next discovery will find it.
    EXPECT_TRUE(fs::is_regular_file(uv()));

    const auto calls = read_calls(dir / "curlbin" / "fake_curl.calls.jsonl");
    ASSERT_EQ(calls.size(), 1u);
    // Eight arguments: six fixed options, then the output path and the address. The order is part
    // of the check, because curl obeys -q only as its first argument.
    const auto argv = calls[0]["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.begin() + 6)),
              (std::vector<std::string>{"-q", "--proto", "=https", "--tlsv1.2", "-fsSL", "-o"}));
    const fs::path script = argv[6];
    EXPECT_EQ(script.filename(), "uv-installer.sh");
    const std::string folder = script.parent_path().filename().string();
    EXPECT_TRUE(folder.starts_with("kiv-app-uv-"));
    // The prefix has 11 characters and 16 follow it, so the name is 27 long.
    EXPECT_EQ(folder.size(), std::string("kiv-app-uv-").size() + 16);
    EXPECT_EQ(script.parent_path().parent_path(), dir / "tmp");
    EXPECT_EQ(argv[7], wizard::uv_installer_url);
    // A download is no assistant step: its environment names no assistant.
    EXPECT_FALSE(calls[0]["env"].contains("KIV_HOME"));
    EXPECT_FALSE(calls[0]["env"].contains("KIV_DATA_DIR"));
    // Unlike the assistant's variables, uv's cache setting does reach the download.
    EXPECT_EQ(calls[0]["env"]["UV_CACHE_DIR"], (dir / "cache").string());
    EXPECT_FALSE(has_uv_folder(dir / "tmp"));
}

TEST_F(InstallTest, AFailedDownloadRunsNoInstaller) {
    test::write_text(dir / "curlbin" / "fake_curl.json", R"({"exit_code": 22})");
    auto outcome = install(wizard::InstallWhat::uv);
    ASSERT_TRUE(outcome) << outcome.error();
    // The Result still holds a value here: a program that ran and failed is an outcome with its
    // exit code, while an error means that the step could not run. Curl uses 22 for an HTTP error
    // under -f.
    EXPECT_EQ(outcome->code, 22);
    EXPECT_EQ(event_names(), (std::vector<std::string>{"download", "stderr", "ended"}));
    EXPECT_EQ(events.back(), ended(22));
    EXPECT_FALSE(fs::exists(uv()));
    EXPECT_FALSE(has_uv_folder(dir / "tmp"));
}

TEST_F(InstallTest, CurlsOwnConfigCannotSwitchOffCertificateChecks) {
    UntrustedSite site(dir / "site");
    ASSERT_TRUE(site.up());
    const fs::path ran = dir / "installer-ran";
    // The script would leave a file behind if it ran, so the missing file at the end shows that
    // nothing from this site was executed.
    site.serve("uv/install.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\n");
    // Both places curl reads its configuration from, each telling it to
    // take any certificate.
    test::write_text(home() / ".curlrc", "insecure\n");
    fs::create_directories(dir / "cfg");
    test::write_text(dir / "cfg" / ".curlrc", "insecure\n");
    env.set("XDG_CONFIG_HOME", (dir / "cfg").string());
    context.env_names = env.names;
    // The real curl replaces the fake here, since the test depends on how curl itself reads its
    // configuration and checks a certificate.
    options.curl = "/usr/bin/curl";
    options.installer_url = site.url("uv/install.sh");

    auto outcome = install(wizard::InstallWhat::uv);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 60); // curl: the certificate cannot be trusted
    std::vector<std::string> names = event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "install_uv"), 0);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(has_uv_folder(dir / "tmp"));
}

TEST_F(InstallTest, ACancelDuringTheDownloadEndsTheInstall) {
    // The fake would sleep for two minutes, so the download is still unfinished when the cancel
    // arrives.
    test::write_text(dir / "curlbin" / "fake_curl.json", R"({"sleep_s": 120})");
    cancel_on_phase = "download";
    auto outcome = install(wizard::InstallWhat::uv);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->cancelled);
    std::vector<std::string> names = event_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "install_uv"), 0);
    EXPECT_EQ(events.back()["event"], "ended");
    EXPECT_EQ(events.back()["cancelled"], true);
    EXPECT_FALSE(has_uv_folder(dir / "tmp"));
}

TEST_F(InstallTest, AFolderThatCannotBeMade) {
    // A regular file stands where the temp root should be, so making a folder below it fails with
    // ENOTDIR, which is error 20.
    options.temp_root = dir / "a-file";
    test::write_text(options.temp_root, "x");
    auto outcome = install(wizard::InstallWhat::uv);
    ASSERT_FALSE(outcome);
    // Only the start and the end of the message are compared, because the test cannot know the
    // last part of the folder's name.
    EXPECT_TRUE(outcome.error().starts_with((dir / "a-file" / "kiv-app-uv-").string()));
    EXPECT_TRUE(outcome.error().ends_with(" could not be created: Not a directory (os error 20)"))
        << outcome.error();
    EXPECT_TRUE(events.empty());
    // Getting the slot shows that the early error gave it back; otherwise later steps would be
    // refused.
    EXPECT_TRUE(wizard::begin_step(state));
}

TEST_F(InstallTest, KivOrUpgradeWithoutUv) {
    for (auto what : {wizard::InstallWhat::kiv, wizard::InstallWhat::upgrade}) {
        auto outcome = install(what);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "uv is not installed yet: install it first.");
        EXPECT_TRUE(events.empty());
    }
    EXPECT_TRUE(wizard::begin_step(state));
}

TEST_F(InstallTest, KivInstallsTheToolPinnedOrNot) {
    install_fake_uv();
    // " 1.4.0 " is trimmed and pins both packages to the same version. "latest" and no version at
    // all both leave the names unpinned.
    struct Case {
        std::optional<std::string> version;
        std::vector<std::string> argv;
    } cases[] = {
        {" 1.4.0 ", {"tool", "install", "kiv-core==1.4.0", "--with", "kiv-tui==1.4.0"}},
        {"latest", {"tool", "install", "kiv-core", "--with", "kiv-tui"}},
        {std::nullopt, {"tool", "install", "kiv-core", "--with", "kiv-tui"}},
    };
    for (const Case& c : cases) {
        // The callbacks append, so without this the counts and indexes below would include the
        // events of the case before.
        events.clear();
        options.install_version = c.version;
        auto outcome = install(wizard::InstallWhat::kiv);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->code, 0);
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0], (json{{"argv", c.argv}, {"event", "progress"}, {"phase", "install"}}));
        EXPECT_EQ(events[1], (json{{"event", "text"}, {"line", "Resolved 2 packages"}}));
        EXPECT_EQ(events[3], ended(0));
        const auto calls = read_calls(uv().parent_path() / "fake_uv.calls.jsonl");
        // The fake's log grows with each case, so the last entry belongs to this one.
        EXPECT_EQ(calls.back()["argv"].get<std::vector<std::string>>(), c.argv);
        EXPECT_EQ(fs::path(calls.back()["cwd"].get<std::string>()), home());
        EXPECT_FALSE(calls.back()["env"].contains("KIV_HOME"));
        // uv's own folder comes first on the child's PATH, ahead of the system folders.
        EXPECT_TRUE(calls.back()["env"]["PATH"].get<std::string>().starts_with(
            uv().parent_path().string() + ":"));
    }
}

TEST_F(InstallTest, UpgradeIgnoresThePinAndAFailureIsTheOutcome) {
    install_fake_uv(json{{"exit_code", 2}, {"stderr", {"error: kiv-core is not installed"}}});
    // The pin is set on purpose: the arguments expected below name kiv-core without a version.
    options.install_version = "1.4.0";
    auto outcome = install(wizard::InstallWhat::upgrade);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->code, 2);
    EXPECT_EQ(events.front(), (json{{"argv", {"tool", "upgrade", "kiv-core"}},
                                    {"event", "progress"},
                                    {"phase", "install"}}));
    EXPECT_EQ(events.back(), ended(2));
}

TEST_F(InstallTest, RefusedWhileAnotherStepRuns) {
    install_fake_uv();
    // held has to stay in scope over the install, since it is what keeps the slot taken.
    auto held = wizard::begin_step(state);
    ASSERT_TRUE(held);
    auto outcome = install(wizard::InstallWhat::uv);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Another step is still running.");
    EXPECT_TRUE(events.empty());
    // The refused install must leave the running step alone, so that step's cancel flag is still
    // unset.
    EXPECT_FALSE(held->cancel().load());
}

} // namespace
} // namespace kiv::wizard_test
