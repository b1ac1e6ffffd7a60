/*
 * Finds a newer release, checks its signature and puts its program file in place of the current
 * one. Updater::build vets the settings, check asks the endpoints in turn, and
 * download_and_install fetches into a temporary file beside the program, verifies it and renames
 * it over the old one. Both check and download_and_install pass a release through screen, so the
 * signature's key, its trusted comment and the URL are judged before any download. Temporary files
 * are kept under a lock while in use, which lets remove_leftovers tell abandoned ones from live
 * ones.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/posix/entropy.h"
#include "platform/posix/files.h"
#include "platform/posix/self_exec.h"
#include "platform/posix/unique_fd.h"
#include "update/manifest.h"
#include "update/program_format.h"
#include "update/semver.h"

namespace kiv::update::updater {

namespace posix = platform::posix;

namespace {

// Gives up the half-made file unless it was put in place.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Runs on the early returns of download_and_install, so no failed step there has to clean up
    // for itself.
    ~TempFile() {
        if (!kept_) {
            ::unlink(path_.c_str());
        }
    }
    const fs::path& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

// download_path writes this name pattern and is_download_name recognises it; a change to one alone
// would leave files that the sweep no longer finds.
constexpr std::string_view download_marker = ".update-";
// Counted in random bytes; as hex text the tag is twice as long, 16 digits.
constexpr std::size_t tag_bytes = 8;

// "." + `program_name` + ".update-" + 16 lower-case hex digits.
bool is_download_name(std::string_view name, std::string_view program_name) {
    if (!name.starts_with('.')) {
        return false;
    }
    name.remove_prefix(1);
    if (!name.starts_with(program_name)) {
        return false;
    }
    name.remove_prefix(program_name.size());
    if (!name.starts_with(download_marker)) {
        return false;
    }
    name.remove_prefix(download_marker.size());
    // Length and digits must both fit, since a match may be deleted. For the program "kiv",
    // ".kiv.update-0123456789abcdef" matches and ".kiv.update-notes" does not.
    return name.size() == 2 * tag_bytes && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A rename is recorded in the folder and not in the file, so syncing the file alone does not make
// the new name last through a power cut.
base::Status sync_folder(const fs::path& folder) {
    posix::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) {
        return base::fail("the folder " + folder.string() +
                          " could not be synced: " + posix::os_error(errno));
    }
    return {};
}

} // namespace

// For the program /opt/kiv and the tag 0123456789abcdef this gives
// /opt/.kiv.update-0123456789abcdef.
fs::path download_path(const fs::path& program, std::string_view tag) {
    // Built piece by piece: GCC 12 at -O3 takes `"." + std::string&&` for
    // an overlapping copy (-Wrestrict), a false alarm that stops the build.
    std::string name(".");
    name += program.filename().string();
    name += download_marker;
    name += tag;
    return program.parent_path() / name;
}

// Deletes downloads that ended runs left beside `program` and returns the paths it removed. It
// reports no errors: an unreadable folder ends the search, and a file that cannot be opened,
// judged or deleted is passed over.
std::vector<fs::path> remove_download_leftovers(const fs::path& program) {
    std::vector<fs::path> removed;
    const std::string program_name = program.filename().string();
    // Names are gathered before anything is deleted, because whether a running folder iteration
    // notices removed entries is not specified.
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(program.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        if (is_download_name(it->path().filename().string(), program_name)) {
            candidates.push_back(it->path());
        }
    }
    const uid_t me = ::geteuid();
    for (const fs::path& path : candidates) {
        // O_NONBLOCK keeps the open from waiting when a named pipe bears a matching name, and
        // O_NOFOLLOW refuses symbolic links. The tests after it use the open descriptor, so they
        // speak of the very file that gets locked.
        posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != me) {
            continue;
        }
        // A running installation keeps its download locked until it ends.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        // Between the open and the lock the name may have come to stand for another file. Device
        // and inode must still match the locked one, or the unlink would hit a file that was never
        // judged.
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            continue;
        }
        if (::unlink(path.c_str()) == 0) {
            removed.push_back(path);
        }
    }
    return removed;
}

// Checks the shape of the settings only. An empty endpoint list and a malformed key pass here and
// are refused by Updater::build. Unknown keys are ignored.
base::Result<UpdaterSettings> read_updater_settings(const nlohmann::ordered_json& entry) {
    if (!entry.is_object()) {
        return base::fail("the updater has no settings");
    }
    UpdaterSettings settings;
    auto endpoints = entry.find("endpoints");
    if (endpoints == entry.end() || !endpoints->is_array()) {
        return base::fail("the updater's settings name no endpoints");
    }
    for (const auto& e : *endpoints) {
        if (!e.is_string()) {
            return base::fail("the updater's endpoints must be texts");
        }
        settings.endpoints.push_back(e.get<std::string>());
    }
    auto key = entry.find("pubkey");
    if (key == entry.end() || !key->is_string()) {
        return base::fail("the updater's settings have no public key");
    }
    settings.pubkey = key->get<std::string>();
    auto require = entry.find("requireSignedVersion");
    // Without the key the default of UpdaterSettings stands; an explicit null is not a boolean and
    // is refused.
    if (require != entry.end()) {
        if (!require->is_boolean()) {
            return base::fail("the updater's requireSignedVersion must be true or false");
        }
        settings.require_signed_version = require->get<bool>();
    }
    return settings;
}

// Does what can be checked before anything is fetched. One endpoint that is not allowed refuses
// the whole list, even if the others would do.
base::Result<Updater> Updater::build(UpdaterSettings settings, UpdaterOptions options) {
    if (settings.endpoints.empty()) {
        return base::fail("the updater's settings name no endpoints");
    }
    for (const std::string& endpoint : settings.endpoints) {
        if (base::Status allowed = check_fetch_url(endpoint, options.manifest_fetch); !allowed) {
            return base::fail("the updater's endpoint cannot be used: " + allowed.error());
        }
    }
    KIV_TRY_LET(key, decode_public_key_setting(settings.pubkey));
    // Parsed here just to refuse a bad value early; the text is what gets stored, and
    // check_endpoint parses it again.
    if (auto running = parse_version(options.current_version); !running) {
        return base::fail("the running version cannot be compared: " + running.error());
    }
    return Updater(std::move(settings), std::move(options), *key);
}

// The first endpoint that gives an answer decides, and "nothing newer" is an answer too: it comes
// back as success with an empty optional. Only an error leads on to the next endpoint.
base::Result<std::optional<Release>> Updater::check() const {
    std::optional<base::Error> last;
    for (const std::string& endpoint : settings_.endpoints) {
        auto found = check_endpoint(endpoint);
        if (found) {
            return found;
        }
        last = std::move(found).take_error();
    }
    // Updater::build refuses an empty list, so the loop has run at least once and an error is
    // held. Errors of earlier endpoints are dropped.
    return *last;
}

base::Result<std::optional<Release>> Updater::check_endpoint(const std::string& endpoint) const {
    KIV_TRY_LET(text, fetch_to_memory(endpoint, options_.manifest_fetch));
    KIV_TRY_LET(manifest, parse_manifest(*text));
    base::Result<Version> offered = parse_version(manifest->version);
    if (!offered) {
        return base::fail("the release manifest's version cannot be compared: " + offered.error());
    }
    base::Result<Version> running = parse_version(options_.current_version);
    if (!running) {
        return base::fail("the running version cannot be compared: " + running.error());
    }
    // An equal or older version is no error. With 0.6.0 running, neither 0.6.0 nor 0.6.0-rc.1 is
    // offered, nor is 0.6.0+2, as build metadata does not count.
    if (compare_versions(*offered, *running) <= 0) {
        return std::optional<Release>();
    }
    // Looked up after the version comparison, so a manifest without this platform is an error only
    // when it has something newer.
    auto download = manifest->platforms.find(options_.platform);
    if (download == manifest->platforms.end()) {
        return base::fail("the release kiv " + manifest->version + " has no download for " +
                          options_.platform);
    }
    Release release;
    release.version = manifest->version;
    release.current_version = options_.current_version;
    release.notes = manifest->notes;
    release.pub_date = manifest->pub_date;
    release.platform = options_.platform;
    release.url = download->second.url;
    release.signature = download->second.signature;
    // A release that cannot be installed is not offered: the user learns
    // why now, and nothing is downloaded for it.
    if (base::Result<Signature> screened = screen(release); !screened) {
        return base::fail("the release kiv " + release.version +
                          " is refused: " + screened.error());
    }
    return std::optional<Release>(std::move(release));
}

// Judges a release by its signature and URL alone, without its file. The parsed signature is
// returned so that download_and_install can check the file with the same one.
base::Result<Signature> Updater::screen(const Release& release) const {
    base::Result<Signature> signature = parse_signature(release.signature);
    if (!signature) {
        return signature;
    }
    // The URL comes out of the manifest, so it is held to the options for downloads and not to
    // those the endpoints were checked with.
    KIV_TRY(check_fetch_url(release.url, options_.download_fetch));
    KIV_TRY(verify_key_and_comment(key_, *signature));
    if (settings_.require_signed_version) {
        // The comment's global signature was verified just above, so this field is what the key's
        // holder signed. Reading it any earlier would rely on unverified text.
        std::optional<std::string> signed_version =
            trusted_comment_field(signature->trusted_comment, "version");
        if (!signed_version) {
            return base::fail("the signature does not name the version it was signed for, and "
                              "requireSignedVersion is set");
        }
        // Compared as text and not as versions: a signature that names "v0.6.0" does not fit a
        // manifest that says "0.6.0".
        if (*signed_version != release.version) {
            return base::fail("the signature was made for version " + *signed_version + ", not " +
                              release.version + " (requireSignedVersion)");
        }
    }
    return signature;
}

base::Result<fs::path> Updater::program_file() const {
    fs::path program;
    if (options_.program) {
        program = *options_.program;
    } else {
        KIV_TRY_LET(self, posix::capture_self_image());
        program = self->executable;
        // This path stands for the running image and not for a place in a real folder, so no new
        // file could be renamed over it.
        if (program == "/proc/self/exe") {
            return base::fail("the running program's file is gone; it cannot be replaced");
        }
    }
    // Replace the file itself, not a link that leads to it.
    std::error_code ec;
    // With /usr/bin/kiv linking to /opt/kiv/kiv, the new file goes into /opt/kiv and the link
    // stays as it is. The path must exist, or this fails.
    fs::path real = fs::canonical(program, ec);
    if (ec) {
        return base::fail("the program file " + program.string() +
                          " cannot be found: " + ec.message());
    }
    return real;
}

// Without a known program file there is no folder to sweep, so the failure is passed over and the
// list is empty.
std::vector<fs::path> Updater::remove_leftovers() const {
    base::Result<fs::path> program = program_file();
    if (!program) {
        return {};
    }
    return remove_download_leftovers(*program);
}

// The program's own file is not touched before the rename, so a failure in any step up to it
// leaves the old program as it was. The order matters: the file is verified and its format checked
// before it gets its final permissions and its name.
base::Status Updater::download_and_install(const Release& release) const {
    // Judged again here, as a release may come from elsewhere than check().
    KIV_TRY_LET(signature, screen(release));
    KIV_TRY_LET(program, program_file());
    // Kept for the permissions set further down: an old mode of 04755 gives the new file 0755.
    struct stat st {};
    if (::stat(program->c_str(), &st) != 0) {
        return base::fail("the program file " + program->string() +
                          " cannot be read: " + posix::os_error(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return base::fail("the program file " + program->string() + " is not a regular file");
    }

    // Beside the program, so that the rename stays within one file system.
    KIV_TRY_LET(tag, posix::random_hex_checked(tag_bytes));
    const fs::path folder = program->parent_path();
    TempFile temp(download_path(*program, *tag));
    // O_EXCL refuses a name that is already taken instead of writing into that file. Reading is
    // asked for as well because check_runs_here reads through this same descriptor. Mode 0600
    // keeps the file private and not executable until it has passed its checks.
    posix::UniqueFd fd(
        ::open(temp.path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return base::fail("the update could not be written beside " + program->string() + ": " +
                          posix::os_error(errno));
    }
    // Held until the end, so that another start's sweep leaves it alone.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return base::fail("the update could not be written beside " + program->string() + ": " +
                          posix::os_error(errno));
    }
    if (base::Status fetched = fetch_to_fd(release.url, fd.get(), options_.download_fetch);
        !fetched) {
        return base::fail("the download failed: " + fetched.error());
    }
    // A write error that the system put off can still surface here, before the file is judged.
    if (::fsync(fd.get()) != 0) {
        return base::fail("the download could not be written: " + posix::os_error(errno));
    }

    // The file is opened anew by its path, so hashing starts at the first byte wherever the
    // download left `fd`.
    if (base::Status verified = verify_file_signature(key_, *signature, temp.path()); !verified) {
        return verified;
    }
    // The signature binds the version, not the platform: another
    // platform's file, put in place, would leave a program that cannot start.
    if (base::Status runs = check_runs_here(fd.get()); !runs) {
        return runs;
    }

    // The old file's permission bits, without set-user-id, set-group-id or
    // sticky: a downloaded program never gains rights the user did not give.
    if (::fchmod(fd.get(), st.st_mode & 0777) != 0 || ::fsync(fd.get()) != 0) {
        return base::fail("the update could not be made runnable: " + posix::os_error(errno));
    }
    // Contents and mode are on disk by now, so after a power cut the program's name leads to the
    // whole old file or the whole new one. The rename replaces the name in one step, and a running
    // process keeps using the old file.
    if (::rename(temp.path().c_str(), program->c_str()) != 0) {
        return base::fail("the program file " + program->string() +
                          " could not be replaced: " + posix::os_error(errno));
    }
    // The temporary name went away with the rename, so there is nothing left to unlink.
    temp.keep();
    // Closing ends the lock, and it also matters for a restart: Linux refuses to execute a file
    // that is still open for writing.
    fd.reset();
    // The new file is in place; a folder that cannot be synced only risks
    // the old file coming back after a power cut.
    (void)sync_folder(folder);
    return {};
}

} // namespace kiv::update::updater
