#pragma once

// The app's updater: asks the download site for the newest release, tells
// whether it is newer than the running version, downloads the release's
// program file, checks its minisign signature against the build's public
// key and puts it in place of the running program, so that the next start
// runs it. The running process keeps its old image until it restarts.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "update/http_fetch.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace kiv::update::updater {

namespace fs = std::filesystem;

// The settings the app was built with (the plugin entry "updater").
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    // The public-key file in base64.
    std::string pubkey;
    // A release's signature must name its version in its trusted comment.
    bool require_signed_version = false;
};

// Reads the entry "updater" of the plug-in settings.
base::Result<UpdaterSettings> read_updater_settings(const nlohmann::ordered_json& entry);

struct UpdaterOptions {
    // The running version, compared with the manifest's.
    std::string current_version;
    // The manifest's key for this build.
    std::string platform = platform_key();
    // The program file an installation replaces; none for the running
    // program (/proc/self/exe as it was at start).
    std::optional<fs::path> program;
    FetchOptions manifest_fetch;
    FetchOptions download_fetch;
};

// A release newer than the running version, with what its installation
// needs.
struct Release {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string platform;
    std::string url;
    std::string signature;
};

// The name a download has beside `program` while it is fetched and checked:
// "." + the program's file name + ".update-" + `tag` (16 hex digits).
fs::path download_path(const fs::path& program, std::string_view tag);

// Removes the downloads that installations which died half way (a kill, a
// power cut) left beside `program`: files named as download_path names them,
// owned by this user, that no running installation holds. Returns the paths
// removed.
std::vector<fs::path> remove_download_leftovers(const fs::path& program);

class Updater {
public:
    // Fails when the settings cannot work: no endpoint, an unusable key, a
    // running version that is not a semantic version.
    static base::Result<Updater> build(UpdaterSettings settings, UpdaterOptions options);

    // The release on offer when it is newer than the running version, none
    // when it is not. Endpoints are tried in order; the last failure is
    // reported when none answers.
    base::Result<std::optional<Release>> check() const;

    // Downloads the release beside the program file, verifies its signature
    // (and the version it names when the settings require it) and that it
    // is a program this machine runs (check_runs_here), and renames
    // it over the program file with the old file's permission bits (never
    // set-user-id or set-group-id). On any failure the program file is left
    // as it was and nothing of the download stays behind.
    base::Status download_and_install(const Release& release) const;

    // Removes what earlier installations left beside the program file when
    // they died half way (see remove_download_leftovers); none when the
    // program file cannot be found. Returns the paths removed.
    std::vector<fs::path> remove_leftovers() const;

private:
    Updater(UpdaterSettings settings, UpdaterOptions options, PublicKey key)
        : settings_(std::move(settings)), options_(std::move(options)), key_(key) {}

    base::Result<std::optional<Release>> check_endpoint(const std::string& endpoint) const;
    // What can be judged of a release before its download: its address,
    // its signature's key and trusted comment, and the version it names.
    base::Result<Signature> screen(const Release& release) const;
    base::Result<fs::path> program_file() const;

    UpdaterSettings settings_;
    UpdaterOptions options_;
    PublicKey key_;
};

} // namespace kiv::update::updater
