/*
 * Collects the interpreters an installed assistant might run on and starts them one after another
 * until one reports its version. find_install drives it: it looks for uv, asks uv for its tool
 * folder and hands the answer to install_candidates, which builds the ordered list from file tests
 * and launcher contents without starting a child. Each candidate then goes through probe, where a
 * failure is recorded and the next one is tried. Paths are compared as written, component by
 * component, so links are not resolved when repeats are dropped.
 */
#include "wizard/search.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <unordered_set>

#include "base/text.h"
#include "base/utf8.h"
#include "hub/captured.h"
#include "platform/posix/unique_fd.h"
#include "wizard/child_spec.h"

namespace kiv::wizard {

namespace {

// A launcher is judged on its first bytes only.
constexpr std::size_t launcher_read_limit = 512;

// File tests follow symbolic links; a failed query counts as "no".
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Paths equal by their components (repeated separators and "." left out,
// ".." kept) have the same key, and no others do: a component never holds
// a NUL.
std::string component_key(const fs::path& path) {
    std::string key;
    for (const fs::path& part : path) {
        const std::string& text = part.native();
        // A trailing separator yields an empty last component, so skipping it gives "/a/b/" the
        // key of "/a/b".
        if (text.empty() || text == ".") {
            continue;
        }
        key += text;
        // The NUL closes each component; without it "/a/bc" and "/ab/c" would run together into
        // the same key.
        key += '\0';
    }
    return key;
}

// The items whose path (by `path_of`) equals no earlier one's, in order; one
// walk with a set, so thousands of folders cost no more than their count.
template <class T, class PathOf>
std::vector<T> first_of_each_path(std::vector<T> items, PathOf path_of) {
    std::unordered_set<std::string> seen;
    std::vector<T> kept;
    kept.reserve(items.size());
    for (T& item : items) {
        // The key is built before the item is moved, because path_of may return a reference into
        // that item. The second member of insert's result is true just for the first item with a
        // key.
        if (seen.insert(component_key(path_of(item))).second) {
            kept.push_back(std::move(item));
        }
    }
    return kept;
}

// The first line of decoded text (one "\r" before the "\n" dropped).
std::string_view first_line(std::string_view text) {
    const std::size_t nl = text.find('\n');
    // Text without a line feed is returned whole, which also covers a launcher whose first line is
    // longer than the part that was read.
    if (nl == std::string_view::npos) {
        return text;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// uv's answer to "tool dir": the first non-blank line, when absolute.
std::optional<fs::path> ask_uv_tool_dir(const ChildEnvParams& params, const fs::path& uv,
                                        std::chrono::nanoseconds limit) {
    StepSpec spec = program_spec(params, uv, {"tool", "dir"});
    spec.limit = limit;
    base::Result<hub::CapturedOutput> run = hub::run_captured(captured_spec(spec), limit);
    // A uv that cannot run or reports failure is no error for the search: the folders from the
    // environment and the default one are still looked at.
    if (!run || !run->success()) {
        return std::nullopt;
    }
    const std::string out = base::utf8_lossy(run->out);
    for (std::string_view line : base::split_lines(out)) {
        const std::string_view trimmed = base::trim_unicode(line);
        if (trimmed.empty()) {
            continue;
        }
        // The first non-blank line decides alone: "\n/x/tools\n" gives /x/tools, while
        // "note\n/x/tools\n" gives none. The path is built from a copy because the line is a view
        // into the local text.
        if (trimmed.front() == '/') {
            return fs::path(std::string(trimmed));
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// `<python> -m kiv_core version` in the candidate's home: its version line
// or its problem.
base::Result<std::string> probe(const ChildEnvParams& params, const InstallCandidate& candidate,
                                std::chrono::nanoseconds limit) {
    StepSpec spec = core_module_spec(params, InstallPaths{candidate.python, candidate.home}, false,
                                     {"version"}, std::nullopt, 30);
    core::CommandSpec command = captured_spec(spec);
    // The probe predates the language option; the whole list is replaced.
    command.args = {"-m", "kiv_core", "version"};
    // A run that fails ends the probe with its own error; otherwise parse_core_version judges the
    // output. Either error becomes the problem stored with the rejected candidate.
    KIV_TRY_LET(run, hub::run_captured(command, limit));
    return hub::parse_core_version(*run);
}

} // namespace

std::string_view install_kind_word(InstallKind kind) {
    switch (kind) {
    case InstallKind::Settings:
        return "settings";
    case InstallKind::Checkout:
        return "checkout";
    case InstallKind::UvTool:
        return "uv_tool";
    case InstallKind::Command:
        return "command";
    }
    // Reached just for a value outside the enumerators. The switch has no default, so compilers
    // can warn when a new kind is not handled.
    return "settings";
}

std::string_view install_kind_log_name(InstallKind kind) {
    switch (kind) {
    case InstallKind::Settings:
        return "Settings";
    case InstallKind::Checkout:
        return "Checkout";
    case InstallKind::UvTool:
        return "UvTool";
    case InstallKind::Command:
        return "Command";
    }
    return "Settings";
}

fs::path default_home(const DiscoveryEnv& env, const core::HubSettings& hub) {
    if (auto from_env = env_path(env, "KIV_HOME")) {
        return *from_env;
    }
    // An empty saved folder counts as unset. With no KIV_HOME, an empty kiv_home and the home
    // /home/a, the result is /home/a/.kiv.
    if (hub.kiv_home && !hub.kiv_home->empty()) {
        return *hub.kiv_home;
    }
    return env.home / ".kiv";
}

std::vector<fs::path> dedup_paths(std::vector<fs::path> paths) {
    return first_of_each_path(std::move(paths),
                              [](const fs::path& path) -> const fs::path& { return path; });
}

std::optional<fs::path> launcher_interpreter(const fs::path& launcher) {
    if (!is_file(launcher)) {
        return std::nullopt;
    }
    std::error_code ec;
    // Links are resolved first because the /bin/sh case looks for python beside the real script,
    // while a bin folder often holds just a link to it.
    const fs::path real = fs::canonical(launcher, ec);
    if (ec) {
        return std::nullopt;
    }
    // Close-on-exec keeps the descriptor out of children that other threads may start meanwhile.
    platform::posix::UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::array<char, launcher_read_limit> buffer{};
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
        return std::nullopt;
    }
    const std::string text =
        base::utf8_lossy(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    // An empty file reads as zero bytes, gives an empty line and fails the "#!" test.
    const std::string_view line = first_line(text);
    if (line.size() < 2 || line.substr(0, 2) != "#!") {
        return std::nullopt;
    }
    // Splitting into words drops interpreter options and the space allowed after "#!": "#!
    // /x/bin/python -E" gives /x/bin/python.
    const std::vector<std::string_view> words = base::unicode_words(line.substr(2));
    if (words.empty()) {
        return std::nullopt;
    }
    const std::string_view word = words.front();
    // A shell launcher does not name its Python in the first line, so the one beside the real
    // script is taken: /t/kiv-core/bin/kiv gives /t/kiv-core/bin/python, if that is a file.
    if (word == "/bin/sh") {
        if (!real.has_parent_path() || real.parent_path() == real) {
            return std::nullopt;
        }
        const fs::path python = real.parent_path() / "python";
        return is_file(python) ? std::optional(python) : std::nullopt;
    }
    // With env the interpreter depends on PATH at run time, so "#!/usr/bin/env python3" names no
    // fixed file and gives none.
    if (word.size() >= 4 && word.substr(word.size() - 4) == "/env") {
        return std::nullopt;
    }
    const fs::path python{std::string(word)};
    return is_file(python) ? std::optional(python) : std::nullopt;
}

bool is_uv_tool_python(const fs::path& python) {
    // The folders are taken from the path as written. A virtual environment's python is commonly a
    // link to a base interpreter, and following it would leave the tool folder that holds the
    // receipt. The parent of "/" is "/" itself, hence the equality tests: "/python" ends with
    // false.
    const fs::path bin = python.parent_path();
    if (bin.empty() || bin == python) {
        return false;
    }
    const fs::path tool = bin.parent_path();
    if (tool.empty() || tool == bin) {
        return false;
    }
    return is_file(tool / "uv-receipt.toml");
}

std::vector<InstallCandidate> install_candidates(const DiscoveryEnv& env,
                                                 const core::HubSettings& hub,
                                                 const core::ChatSettings& chat,
                                                 const std::optional<fs::path>& tool_dir,
                                                 const fs::path& home_default) {
    std::vector<InstallCandidate> candidates;
    const bool hub_home_set = hub.kiv_home && !hub.kiv_home->empty();

    if (hub.python && is_file(*hub.python)) {
        // The saved interpreter is paired with the saved home when there is one, else with the
        // default home.
        candidates.push_back({*hub.python, hub_home_set ? *hub.kiv_home : home_default, *hub.python,
                              InstallKind::Settings});
    }

    // The same checkout may be named by several of these sources; the repeats fall out at the end,
    // where interpreters are compared.
    std::vector<fs::path> checkouts;
    if (auto from_env = env_path(env, "KIV_HOME")) {
        checkouts.push_back(*from_env);
    }
    if (hub_home_set) {
        checkouts.push_back(*hub.kiv_home);
    }
    if (chat.kiv_home) {
        checkouts.push_back(*chat.kiv_home);
    }
    for (const fs::path& checkout : checkouts) {
        const fs::path python = checkout / ".venv/bin/python";
        if (is_file(python)) {
            candidates.push_back({python, checkout, checkout, InstallKind::Checkout});
        }
    }

    std::vector<fs::path> tool_dirs;
    if (tool_dir) {
        tool_dirs.push_back(*tool_dir);
    }
    if (auto dir = env_path(env, "UV_TOOL_DIR")) {
        tool_dirs.push_back(*dir);
    }
    if (auto data = env_path(env, "XDG_DATA_HOME")) {
        tool_dirs.push_back(*data / "uv/tools");
    }
    // Added whatever the environment says, so uv tools can be found even when uv is missing or
    // gave no answer.
    tool_dirs.push_back(env.home / ".local/share/uv/tools");
    for (const fs::path& dir : dedup_paths(std::move(tool_dirs))) {
        const fs::path tool = dir / "kiv-core";
        const fs::path python = tool / "bin/python";
        if (is_file(python)) {
            candidates.push_back({python, home_default, tool, InstallKind::UvTool});
        }
    }

    std::vector<fs::path> bin_dirs;
    for (const char* name : {"UV_TOOL_BIN_DIR", "XDG_BIN_HOME"}) {
        if (auto dir = env_path(env, name)) {
            bin_dirs.push_back(*dir);
        }
    }
    if (auto data = env_path(env, "XDG_DATA_HOME")) {
        // The ".." stays in the key, so this folder and the same one written as ~/.local/bin are
        // both visited. Their launchers normally name the same interpreter, which the last step
        // keeps once.
        bin_dirs.push_back(*data / "../bin");
    }
    bin_dirs.push_back(env.home / ".local/bin");
    // PATH comes last, so a launcher in a folder named earlier takes precedence.
    for (fs::path& dir : path_dirs(env)) {
        bin_dirs.push_back(std::move(dir));
    }
    for (const fs::path& dir : dedup_paths(std::move(bin_dirs))) {
        const fs::path launcher = dir / "kiv";
        if (auto python = launcher_interpreter(launcher)) {
            candidates.push_back({*python, home_default, launcher, InstallKind::Command});
        }
    }

    // An interpreter reachable from several sources is probed once, as its
    // first source.
    return first_of_each_path(
        std::move(candidates),
        [](const InstallCandidate& c) -> const fs::path& { return c.python; });
}

SearchResult find_install(WizardContext& context, const EnvSource& env, const fs::path& chat_json,
                          const SearchLimits& limits) {
    const core::ChatSettings chat = core::read_chat_settings(chat_json);
    const DiscoveryEnv search_env = discovery_env(context, env);

    SearchResult result;
    // A uv remembered by an earlier discovery is not consulted.
    result.uv = find_uv(search_env);
    // Stored before child_env_params takes the context, so the children's environment is built
    // from the uv found now and not from a remembered one.
    context.uv = result.uv;
    const ChildEnvParams params = child_env_params(context, env);

    result.default_home = default_home(search_env, context.hub);

    std::optional<fs::path> tool_dir;
    if (result.uv) {
        tool_dir = ask_uv_tool_dir(params, *result.uv, limits.uv_tool_dir);
    }

    for (const InstallCandidate& candidate :
         install_candidates(search_env, context.hub, chat, tool_dir, result.default_home)) {
        base::Result<std::string> version = probe(params, candidate, limits.probe);
        if (!version) {
            result.rejected.push_back({candidate.python, candidate.kind, version.error()});
            continue;
        }
        // The uv test looks at the interpreter and not at the kind, because a launcher found in a
        // bin folder may well belong to a uv tool.
        result.found = FoundInstall{candidate.python,    candidate.home,
                                    candidate.kind,      candidate.via,
                                    std::move(*version), is_uv_tool_python(candidate.python)};
        break;
    }
    return result;
}

} // namespace kiv::wizard
