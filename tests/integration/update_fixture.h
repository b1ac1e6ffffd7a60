#pragma once

// An app on the headless backend with the self-update wired to a release
// server on the loopback host, a signing key made for the test and a
// stand-in program file that an installation replaces.

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "integration/update_release_server.h"
#include "platform/headless/headless_app.h"
#include "shell/quit.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/wait.h"
#include "unit/update_signing.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/updates.h"

namespace kiv::update_test {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::headless::DialogRecord;

inline constexpr const char* manifest_path = "/download/latest.json";
inline constexpr const char* old_program = "#!/bin/sh\necho old kiv\n";

// The ELF header of this test's own program: the start of a program file
// that this machine runs.
inline std::string this_machine_elf_header() {
    std::string header(64, '\0');
    std::ifstream self("/proc/self/exe", std::ios::binary);
    self.read(header.data(), static_cast<std::streamsize>(header.size()));
    EXPECT_TRUE(self) << "/proc/self/exe could not be read";
    return header;
}

// What a world differs in; the defaults suit most tests.
struct WorldOptions {
    std::string running = "0.5.0";
    bool check_updates = true;
    update::DownloadLimits limits = {};
    // The updater key setting; by default this world's TestSigningKey's.
    std::optional<std::string> pubkey = std::nullopt;
};

// The release site comes first: the app's updater is pointed at it. The
// program file lies in a folder of its own.
struct ReleaseSite {
    ReleaseSite() : program(program_dir / "opt" / "kiv" / "kiv-app") {
        fs::create_directories(program.parent_path());
        test::write_text(program, old_program);
        fs::permissions(program, fs::perms(0755));
    }

    test::TempDir program_dir;
    ReleaseServer server;
    TestSigningKey key;
    fs::path program;
};

class UpdateWorld : public ReleaseSite, public test::TestApp {
public:
    explicit UpdateWorld(WorldOptions options = {}) : TestApp(app_options(*this, options)) {}

    // Ends the app before the release site goes.
    ~UpdateWorld() override { run.reset(); }

    static std::string artifact_path(const std::string& version) {
        return "/download/kiv-app-" + version;
    }
    static std::string comment_for(const std::string& version) {
        return "timestamp:1765000000\tfile:kiv-app\tversion:" + version;
    }
    // A release's program file: an ELF header for this machine, then text
    // that tells the versions apart.
    static std::string program_for(const std::string& version) {
        return this_machine_elf_header() + "kiv " + version + "\n";
    }

    // Puts a release on the site: its program file and a manifest naming
    // it with `signature` (by default this world's key over the file).
    void publish(const std::string& version, std::optional<std::string> signature = std::nullopt,
                 bool prehashed = true) {
        const std::string body = program_for(version);
        if (!signature) {
            signature = key.sign(body, comment_for(version), prehashed);
        }
        server.serve(artifact_path(version), 200, body);
        publish_manifest(version, *signature);
    }
    void publish_manifest(const std::string& version, const std::string& signature) {
        nlohmann::json manifest = {{"version", version},
                                   {"notes", "Test release."},
                                   {"pub_date", "2026-12-01T12:00:00Z"},
                                   {"platforms",
                                    {{update::updater::platform_key(),
                                      {{"url", server.url(artifact_path(version))},
                                       {"signature", encode_base64(signature)}}}}}};
        server.serve(manifest_path, 200, manifest.dump());
    }

    std::vector<std::string> log() { return test::app_log_texts(core->logger->path()); }
    std::vector<DialogRecord> dialogs() { return run->backend().dialogs(); }
    std::optional<DialogRecord> dialog(std::size_t i) {
        auto all = dialogs();
        if (i >= all.size()) {
            return std::nullopt;
        }
        return all[i];
    }
    // Waits for the i-th dialog (from 0).
    DialogRecord wait_dialog(std::size_t i) {
        EXPECT_TRUE(test::wait_until([&] { return dialogs().size() > i; })) << "no dialog " << i;
        auto d = dialog(i);
        return d ? *d : DialogRecord{};
    }
    bool wait_log(const std::string& line) {
        return test::wait_until([&] {
            for (const std::string& l : log()) {
                if (l == line) {
                    return true;
                }
            }
            return false;
        });
    }
    bool checking() { return updates->checking.copy(); }
    std::optional<std::string> offered() { return updates->offered.copy(); }
    void answer(const DialogRecord& d, bool install) {
        ui::DialogAnswer a;
        a.button = install ? update::install_button : update::later_button;
        a.confirmed = install;
        ASSERT_TRUE(run->backend().answer_dialog(d.dialog, a));
    }
    std::string program_text() { return test::read_text(program); }
    // A download beside the program as an installation names it.
    fs::path download_beside(const std::string& tag) {
        return update::updater::download_path(program, tag);
    }
    // What lies in the program's folder besides the program.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(program.parent_path())) {
            if (entry.path() != program) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }
    unsigned program_mode() {
        struct stat st {};
        ::stat(program.c_str(), &st);
        return st.st_mode & 07777;
    }

private:
    static test::TestAppOptions app_options(ReleaseSite& site, const WorldOptions& options) {
        nlohmann::ordered_json updater = nlohmann::ordered_json::object();
        updater["endpoints"] = nlohmann::ordered_json::array({site.server.url(manifest_path)});
        updater["pubkey"] = options.pubkey ? *options.pubkey : site.key.pubkey_setting();
        updater["requireSignedVersion"] = true;
        nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
        plugins["updater"] = std::move(updater);
        update::UpdaterConfig config{std::move(plugins), "kiv.app"};
        config.allow_loopback_http = true;
        config.program = site.program;
        config.download_limits = options.limits;

        test::TestAppOptions o;
        o.core.version = options.running;
        o.core.settings.check_updates = options.check_updates;
        o.updater = std::move(config);
        o.restart_after_update = true;
        return o;
    }
};

} // namespace kiv::update_test
