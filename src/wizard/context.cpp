/*
 * Gathers what a wizard step needs to know about the user's machine and turns it into narrower
 * views. wizard_context takes one snapshot of home, variable names, settings and uv; discovery_env
 * and child_env_params then derive the views for searching and for starting children. The path
 * helpers serve the search view, and find_uv combines them into one ordered list of candidate
 * folders. The views refer to the EnvSource, and the child view also to the context's names, so
 * those must outlive them.
 */
#include "wizard/context.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unordered_set>

#include "base/text.h"
#include "base/utf8.h"
#include "core/core.h"
#include "hub/command_spec.h"
#include "platform/app.h"
#include "wizard/wizard_state.h"

extern char** environ;

namespace kiv::wizard {

std::optional<std::string> ProcessEnv::var(std::string_view name) const {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr || !base::is_valid_utf8(value)) {
        return std::nullopt;
    }
    return std::string(value);
}

base::Result<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, hence the 16384-byte fallback.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with a null result means there is no such user. pw_dir points into buffer, so
    // it is copied into the returned path before buffer goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return fs::path(found->pw_dir);
    }
    return base::fail("unknown path");
}

std::vector<std::string> process_env_names() {
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const std::size_t eq = text.find('=');
        // With no '=' in the entry, eq is npos and the whole text counts as the name.
        const std::string_view name = text.substr(0, eq);
        if (base::is_valid_utf8(name)) {
            names.emplace_back(name);
        }
    }
    return names;
}

base::Result<WizardContext> wizard_context(const AppParts& parts) {
    KIV_TRY_LET(home, home_folder());
    WizardContext context;
    context.home = std::move(*home);
    context.env_names = process_env_names();
    if (parts.core) {
        context.hub = core::clone_settings(*parts.core).hub;
    }
    if (const std::shared_ptr<Wizard>& wizard = parts.wizard) {
        context.uv = wizard->uv.copy();
    }
    return context;
}

std::string search_path(const WizardContext& context) {
    if (context.hub.path && !context.hub.path->empty()) {
        return *context.hub.path;
    }
    return std::string(hub::default_child_path);
}

DiscoveryEnv discovery_env(const WizardContext& context, const EnvSource& env) {
    return DiscoveryEnv{context.home, env, search_path(context)};
}

ChildEnvParams child_env_params(const WizardContext& context, const EnvSource& env) {
    return ChildEnvParams{context.home,     env,       context.env_names, context.hub.data_dir,
                          context.hub.path, context.uv};
}

std::optional<fs::path> env_path(const DiscoveryEnv& env, std::string_view name) {
    std::optional<std::string> value = env.env.var(name);
    if (!value) {
        return std::nullopt;
    }
    const std::string_view trimmed = base::trim(*value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return expand_tilde(env.home, trimmed);
}

fs::path expand_tilde(const fs::path& home, std::string_view text) {
    if (text == "~") {
        return home;
    }
    // Only the user's own home is expanded: "~/bin" becomes home/bin, while "~other/bin" stays a
    // literal path.
    if (text.starts_with("~/")) {
        return home / fs::path(std::string(text.substr(2)));
    }
    return fs::path(std::string(text));
}

std::vector<fs::path> path_dirs(const DiscoveryEnv& env) {
    std::vector<fs::path> dirs;
    std::string_view rest = env.path;
    while (true) {
        const std::size_t colon = rest.find(':');
        // For "/a::~/b" the pieces are "/a", an empty one and "~/b", which gives /a and home/b;
        // the last piece has no colon and ends the loop.
        const std::string_view piece = rest.substr(0, colon);
        if (!piece.empty()) {
            dirs.push_back(expand_tilde(env.home, piece));
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return dirs;
}

namespace {

// Consistent with the paths' own equality.
struct PathHash {
    std::size_t operator()(const fs::path& path) const { return fs::hash_value(path); }
};

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    // stat follows links, so a link to an executable file passes. One execute bit of the three is
    // enough, which need not be the one that applies to this user.
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

} // namespace

std::optional<fs::path> find_uv(const DiscoveryEnv& env) {
    // The order is the priority: folders named by variables come first, then those under home,
    // then PATH and the fixed ones, and the first hit wins.
    std::vector<fs::path> folders;
    if (auto dir = env_path(env, "UV_INSTALL_DIR")) {
        folders.push_back(std::move(*dir));
    }
    if (auto dir = env_path(env, "XDG_BIN_HOME")) {
        folders.push_back(std::move(*dir));
    }
    folders.push_back(env.home / ".local/bin");
    folders.push_back(env.home / ".cargo/bin");
    for (fs::path& dir : path_dirs(env)) {
        folders.push_back(std::move(dir));
    }
    folders.emplace_back("/opt/homebrew/bin");
    folders.emplace_back("/usr/local/bin");

    // A folder reached twice is tested once, at its first place; the set
    // keeps a long search path linear.
    std::unordered_set<fs::path, PathHash> tested;
    for (const fs::path& folder : folders) {
        fs::path candidate = folder / "uv";
        if (!tested.insert(candidate).second) {
            continue;
        }
        if (is_executable_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace kiv::wizard
