// Installing an offered release: a good signature replaces the program file
// with its permission bits and restarts the app; a file that is not what was
// signed, a file this machine cannot run, and every failed or endless
// download, leaves the program file as it was and nothing beside it; what
// died half way earlier is swept; the answers that install nothing; and a
// release signed as the README says.

#include <elf.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/file.h>

#include "integration/update_fixture.h"
#include "platform/posix/unique_fd.h"

namespace kiv::update_test {
namespace {

// Runs a shell command line in `dir`, as a maintainer would type it, and
// returns what it printed; a failing command fails the test.
std::string shell(const fs::path& dir, const std::string& line) {
    const std::string command = "cd '" + dir.string() + "' && " + line + " </dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) {
        ADD_FAILURE() << "could not run: " << line;
        return {};
    }
    std::string printed;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) {
        printed.append(buffer, n);
    }
    EXPECT_EQ(::pclose(out), 0) << line;
    return printed;
}

// Checks as a user would and waits for the prompt (the i-th dialog).
DialogRecord offer(UpdateWorld& w, std::size_t i) {
    update::check_for_update(w.app(), w.updates, true);
    return w.wait_dialog(i);
}

TEST(UpdateInstall, AGoodSignatureInstallsTheReleaseAndRestarts) {
    for (bool prehashed : {true, false}) {
        UpdateWorld w;
        w.publish("0.6.0", std::nullopt, prehashed);
        w.answer(offer(w, 0), true);

        ASSERT_EQ(w.run->wait_exit(), ui::restart_exit_code) << prehashed;
        EXPECT_EQ(w.program_text(), UpdateWorld::program_for("0.6.0"));
        EXPECT_EQ(w.program_mode(), 0755u);
        EXPECT_TRUE(w.leftovers().empty());
        // The orderly quit ran before the restart.
        EXPECT_EQ(w.log(), (std::vector<std::string>{"updates: kiv 0.6.0 is available",
                                                     "updates: installing kiv 0.6.0",
                                                     "updates: installed; restarting",
                                                     "kiv quit; normal sleep restored"}));
        EXPECT_TRUE(w.chats->quitting);
    }
}

TEST(UpdateInstall, AFileThatIsNotWhatWasSignedLeavesTheProgramAsItWas) {
    UpdateWorld w;
    const std::string body = UpdateWorld::program_for("0.6.0");
    const std::string reason = "the signature does not verify with the updater's public key";
    std::size_t dialogs = 0;
    // Both forms: the older one is checked over the mapped file.
    for (bool prehashed : {true, false}) {
        w.publish("0.6.0",
                  w.key.sign(body + "tampered", UpdateWorld::comment_for("0.6.0"), prehashed));
        w.answer(offer(w, dialogs++), true);
        const DialogRecord error = w.wait_dialog(dialogs++);
        EXPECT_EQ(error.message.kind, ui::MessageKind::error);
        EXPECT_EQ(error.message.title, "Update kiv");
        EXPECT_EQ(error.message.text, "The update could not be installed: " + reason);
        EXPECT_TRUE(w.wait_log("updates: the installation failed: " + reason));

        EXPECT_EQ(w.program_text(), old_program);
        EXPECT_EQ(w.program_mode(), 0755u);
        EXPECT_TRUE(w.leftovers().empty());
        EXPECT_FALSE(w.checking());
        EXPECT_TRUE(w.run->running());
    }
    EXPECT_EQ(w.server.hits(UpdateWorld::artifact_path("0.6.0")), 2);
}

// Correctly signed, yet not a program this machine runs: each is refused
// with its reason before anything is replaced.
TEST(UpdateInstall, AFileThisMachineCannotRunLeavesTheProgramAsItWas) {
    const std::string own = this_machine_elf_header();
    const bool msb = own[EI_DATA] == ELFDATA2MSB;
    const auto with_byte = [](std::string header, std::size_t at, int value) {
        header[at] = static_cast<char>(value);
        return header;
    };
    // The 16-bit field at `at` (e_type 16, e_machine 18) in the header's byte order.
    const auto with_half = [&](std::string header, std::size_t at, unsigned value) {
        header[at + (msb ? 1 : 0)] = static_cast<char>(value & 0xFF);
        header[at + (msb ? 0 : 1)] = static_cast<char>(value >> 8);
        return header;
    };
    const auto own_machine = static_cast<unsigned char>(own[msb ? 19 : 18]) |
                             static_cast<unsigned char>(own[msb ? 18 : 19]) << 8;
    const bool is_arm = own_machine == EM_AARCH64;
    const bool is_64 = own[EI_CLASS] == ELFCLASS64;
    const std::string bits = is_64 ? "a 32-bit program, and this kiv is a 64-bit one"
                                   : "a 64-bit program, and this kiv is a 32-bit one";
    const std::string order = msb ? "a little-endian program, and this kiv is a big-endian one"
                                  : "a big-endian program, and this kiv is a little-endian one";
    struct Case {
        std::string body;
        std::string reason_start; // after "it is "
    };
    const std::string tail = "kiv 0.6.0\n";
    const std::vector<Case> cases = {
        {"#!/bin/sh\necho kiv 0.6.0\n", "not an ELF program"},
        {own.substr(0, 10), "not an ELF program"},
        {with_half(own, 18, is_arm ? EM_X86_64 : EM_AARCH64) + tail,
         std::string("built for ") + (is_arm ? "x86-64" : "AArch64") + ", and this kiv for "},
        {with_byte(own, EI_CLASS, is_64 ? ELFCLASS32 : ELFCLASS64) + tail, bits},
        {with_byte(own, EI_DATA, msb ? ELFDATA2LSB : ELFDATA2MSB) + tail, order},
        {with_half(own, 16, ET_REL) + tail, "an ELF file of type 1, not a program"},
    };
    UpdateWorld w;
    std::size_t dialogs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason_start);
        w.server.serve(UpdateWorld::artifact_path("0.6.0"), 200, c.body);
        w.publish_manifest("0.6.0", w.key.sign(c.body, UpdateWorld::comment_for("0.6.0")));
        w.answer(offer(w, dialogs++), true);
        const std::string reason =
            "the downloaded file cannot run on this machine: it is " + c.reason_start;
        const DialogRecord error = w.wait_dialog(dialogs++);
        EXPECT_EQ(error.message.kind, ui::MessageKind::error);
        EXPECT_TRUE(error.message.text.starts_with("The update could not be installed: " + reason))
            << error.message.text;
        EXPECT_TRUE(w.wait_log("updates: the installation failed: " +
                               error.message.text.substr(error.message.text.find(": ") + 2)));

        EXPECT_EQ(w.program_text(), old_program);
        EXPECT_EQ(w.program_mode(), 0755u);
        EXPECT_TRUE(w.leftovers().empty());
        EXPECT_FALSE(w.checking());
        EXPECT_TRUE(w.run->running());
    }
}

TEST(UpdateInstall, TheReplacementKeepsThePermissionBitsButNeverSetIdOrSticky) {
    const std::vector<std::pair<unsigned, unsigned>> modes = {
        {0755, 0755}, {0700, 0700}, {0750, 0750}, {04755, 0755}, {02755, 0755}, {01755, 0755}};
    for (const auto& [before, after] : modes) {
        UpdateWorld w;
        fs::permissions(w.program, fs::perms(before));
        ASSERT_EQ(w.program_mode(), before);
        w.publish("0.6.0");
        w.answer(offer(w, 0), true);
        ASSERT_EQ(w.run->wait_exit(), ui::restart_exit_code) << std::oct << before;
        EXPECT_EQ(w.program_text(), UpdateWorld::program_for("0.6.0"));
        EXPECT_EQ(w.program_mode(), after) << std::oct << before;
    }
}

TEST(UpdateInstall, LeftoversOfInstallationsThatDiedAreSweptAtStartAndOnInstall) {
    UpdateWorld w;
    const std::string big(1 << 20, 'x');
    const fs::path dead = w.download_beside("0123456789abcdef");
    const fs::path running = w.download_beside("fedcba9876543210");
    // Not downloads of this program: they stay whatever they hold.
    const fs::path other = w.program.parent_path() / ".kiv-app.update-notours";
    const fs::path other_program = w.program.parent_path() / ".other.update-0123456789abcdef";
    for (const fs::path& p : {dead, running, other, other_program}) {
        test::write_text(p, big);
    }
    // An installation that still runs holds its download locked.
    platform::posix::UniqueFd held(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    // At start, on the update thread, before its first wait.
    update::UpdateLoopTimings once;
    once.sleep = [](std::chrono::steady_clock::duration) {
        throw std::runtime_error("stop");
    };
    update::spawn_update_thread(w.run->handle(), w.updates, once);
    ASSERT_TRUE(w.wait_log("updates: removed " + dead.string() +
                           ", left by an installation that did not finish"));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(running));

    // When an installation starts: the one that ran has died meanwhile.
    held.reset();
    w.publish("0.6.0");
    w.answer(offer(w, 0), true);
    ASSERT_EQ(w.run->wait_exit(), ui::restart_exit_code);
    EXPECT_EQ(w.program_text(), UpdateWorld::program_for("0.6.0"));
    EXPECT_TRUE(w.wait_log("updates: removed " + running.string() +
                           ", left by an installation that did not finish"));
    std::vector<std::string> left = w.leftovers();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{other.filename(), other_program.filename()}));
}

TEST(UpdateInstall, ADownloadThatTricklesOrNeverEndsIsGivenUp) {
    const std::string body = UpdateWorld::program_for("0.6.0") + std::string(1 << 20, '#');
    struct Case {
        update::DownloadLimits limits;
        std::size_t chunk;
        std::chrono::milliseconds interval;
        std::string reason_end;
    };
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const std::vector<Case> cases = {
        // 64 bytes every 250 ms: below the low-speed limit.
        {{seconds(120), 1024, seconds(1)},
         64,
         milliseconds(250),
         " sent less than 1024 bytes a second for 1 second"},
        // Fast enough never to trip the low-speed limit, but never done in time.
        {{seconds(2), 1, seconds(120)},
         16384,
         milliseconds(100),
         " did not finish within 2 seconds"},
    };
    for (const Case& c : cases) {
        WorldOptions options;
        options.limits = c.limits;
        UpdateWorld w(options);
        w.publish_manifest("0.6.0", w.key.sign(body, UpdateWorld::comment_for("0.6.0")));
        w.server.serve_trickle(UpdateWorld::artifact_path("0.6.0"), body, c.chunk, c.interval);
        w.answer(offer(w, 0), true);
        const DialogRecord error = w.wait_dialog(1);
        EXPECT_EQ(error.message.text, "The update could not be installed: the download failed: " +
                                          w.server.url(UpdateWorld::artifact_path("0.6.0")) +
                                          c.reason_end);
        EXPECT_EQ(w.program_text(), old_program);
        EXPECT_TRUE(w.leftovers().empty());
        EXPECT_FALSE(w.checking());
    }
}

TEST(UpdateInstall, AFailedDownloadLeavesNothingHalfWritten) {
    UpdateWorld w;
    const std::string body = UpdateWorld::program_for("0.6.0") + std::string(100000, '#');
    const std::string signature = w.key.sign(body, UpdateWorld::comment_for("0.6.0"));
    const std::string url = w.server.url(UpdateWorld::artifact_path("0.6.0"));
    struct Case {
        std::function<void()> serve;
        std::string reason_start;
    };
    const std::vector<Case> cases = {
        {[&] { w.server.serve_cut(UpdateWorld::artifact_path("0.6.0"), body, 50000); },
         "the download failed: " + url + " could not be fetched: "},
        {[&] { w.server.serve(UpdateWorld::artifact_path("0.6.0"), 500, "oops"); },
         "the download failed: " + url + " answered HTTP 500"},
    };
    std::size_t dialogs = 0;
    for (const Case& c : cases) {
        w.publish_manifest("0.6.0", signature);
        c.serve();
        w.answer(offer(w, dialogs++), true);
        const DialogRecord error = w.wait_dialog(dialogs++);
        EXPECT_TRUE(
            error.message.text.starts_with("The update could not be installed: " + c.reason_start))
            << error.message.text;
        EXPECT_EQ(w.program_text(), old_program);
        EXPECT_TRUE(w.leftovers().empty());
        EXPECT_FALSE(w.checking());
    }

    // Once the site serves it whole, the same release installs.
    w.server.serve(UpdateWorld::artifact_path("0.6.0"), 200, body);
    w.answer(offer(w, dialogs), true);
    ASSERT_EQ(w.run->wait_exit(), ui::restart_exit_code);
    EXPECT_EQ(w.program_text(), body);
    EXPECT_TRUE(w.leftovers().empty());
}

TEST(UpdateInstall, LaterInstallsNothingAndTheDailyCheckDoesNotAskAgain) {
    UpdateWorld w;
    w.publish("0.6.0");
    update::check_for_update(w.app(), w.updates, false);
    w.answer(w.wait_dialog(0), false);
    update::check_for_update(w.app(), w.updates, false);
    ASSERT_TRUE(test::wait_until([&] { return w.log().size() == 2; }));
    ASSERT_TRUE(test::wait_until([&] { return !w.checking(); }));
    // Closing the prompt without a choice counts as Later.
    const DialogRecord asked = offer(w, 1);
    ASSERT_TRUE(w.run->backend().answer_dialog(asked.dialog, ui::DialogAnswer{}));
    ASSERT_TRUE(w.run->backend().settle());

    EXPECT_EQ(w.dialogs().size(), 2u);
    EXPECT_EQ(w.log(), std::vector<std::string>(3, "updates: kiv 0.6.0 is available"));
    EXPECT_EQ(w.server.hits(UpdateWorld::artifact_path("0.6.0")), 0);
    EXPECT_EQ(w.program_text(), old_program);
    EXPECT_FALSE(w.checking());
}

TEST(UpdateInstall, AnAcceptedAnswerWhileACheckOrInstallRunsIsDropped) {
    UpdateWorld w;
    w.publish("0.6.0");
    const DialogRecord first = offer(w, 0);
    const DialogRecord second = offer(w, 1);
    const DialogRecord third = offer(w, 2);

    // While a check runs, an accepted answer does nothing.
    *w.updates->checking.lock() = true;
    w.answer(first, true);
    ASSERT_TRUE(w.run->backend().settle());
    *w.updates->checking.lock() = false;

    // The second starts the installation; the third, meanwhile, is dropped.
    w.server.hold(UpdateWorld::artifact_path("0.6.0"));
    w.answer(second, true);
    ASSERT_TRUE(
        test::wait_until([&] { return w.server.hits(UpdateWorld::artifact_path("0.6.0")) == 1; }));
    EXPECT_TRUE(w.checking());
    w.answer(third, true);
    ASSERT_TRUE(w.run->backend().settle());
    // A check meanwhile is refused too.
    update::check_for_update(w.app(), w.updates, true);
    EXPECT_EQ(w.wait_dialog(3).message.text, "kiv is already looking for an update.");
    w.server.release();

    ASSERT_EQ(w.run->wait_exit(), ui::restart_exit_code);
    EXPECT_EQ(w.program_text(), UpdateWorld::program_for("0.6.0"));
    EXPECT_EQ(w.server.hits(UpdateWorld::artifact_path("0.6.0")), 1);
    const auto log = w.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "updates: installing kiv 0.6.0"), 1);
}

// The README's signing steps, with the real minisign: the key, the signed
// program file and the manifest entry, served from the loopback host.
TEST(UpdateInstall, AReleaseSignedAsTheReadmeSaysInstalls) {
    ASSERT_EQ(std::system("command -v minisign >/dev/null"), 0)
        << "minisign is missing; scripts/setup --tests installs it";
    test::TempDir maintainer;
    // The key pair, made once (-W: no password, as nobody is there to type
    // one); its public-key file is the build's KIV_UPDATER_PUBKEY.
    shell(maintainer.path(), "minisign -G -W -p minisign.pub -s minisign.key");
    WorldOptions options;
    options.pubkey = shell(maintainer.path(), "base64 -w0 minisign.pub");
    UpdateWorld w(options);

    // Each release: the program file signed prehashed, the version as the
    // trusted comment.
    const std::string body = UpdateWorld::program_for("0.6.0") + std::string(300000, '#');
    test::write_text(maintainer / "kiv-app", body);
    shell(maintainer.path(), "minisign -S -s minisign.key -m kiv-app -t version:0.6.0");
    // -H accepts the prehashed form only.
    shell(maintainer.path(), "minisign -V -H -q -p minisign.pub -m kiv-app");
    const std::string signature = shell(maintainer.path(), "base64 -w0 kiv-app.minisig");

    w.server.serve(UpdateWorld::artifact_path("0.6.0"), 200, body);
    const nlohmann::json manifest = {{"version", "0.6.0"},
                                     {"platforms",
                                      {{update::updater::platform_key(),
                                        {{"url", w.server.url(UpdateWorld::artifact_path("0.6.0"))},
                                         {"signature", signature}}}}}};
    w.server.serve(manifest_path, 200, manifest.dump());

    const DialogRecord prompt = offer(w, 0);
    EXPECT_EQ(prompt.message.buttons,
              (std::vector<std::string>{update::install_button, update::later_button}));
    w.answer(prompt, true);
    ASSERT_EQ(w.run->wait_exit(), ui::restart_exit_code);
    EXPECT_EQ(w.program_text(), body);
    EXPECT_EQ(w.program_mode(), 0755u);
    EXPECT_TRUE(w.leftovers().empty());
}

} // namespace
} // namespace kiv::update_test
