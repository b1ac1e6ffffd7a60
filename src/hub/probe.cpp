/*
 * Answers three questions about the hub: where its files and control port are, which process holds
 * its lock, and whether launchd runs it. resolve_hub runs the status command, has
 * read_status_answer fill the gaps in its JSON, and caches the result in the Supervisor. The lock
 * path from that result is what read_hub_lock, hub_lock_held_by and signal_hub_lock_holder work
 * on; the first tests the file's lock, the other two ask the system about one pid.
 * launchd_agent_serves compares the agent's property list with the resolved data folder before it
 * asks whether the agent is loaded.
 */
#include "hub/probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <plist/plist.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/text.h"
#include "base/utf8.h"
#include "hub/command_spec.h"
#include "hub/decimal.h"
#include "hub/http_client.h"
#include "hub/hub_log.h"
#include "hub/instant.h"
#include "hub/launch_spec.h"
#include "platform/posix/captured_run.h"
#include "platform/posix/files.h"
#include "platform/posix/lock_holders.h"
#include "platform/posix/process_handle.h"
#include "platform/posix/spawn.h"
#include "platform/posix/unique_fd.h"

namespace kiv::hub {

namespace {

using platform::posix::UniqueFd;

constexpr const char* no_control_port = "kiv hub status --json has no control port";

// The JSON reader's message without its internal tag ("[json.exception...] ").
std::string json_error_text(const std::exception& e) {
    std::string text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (const std::size_t close = text.find("] "); close != std::string::npos) {
            text.erase(0, close + 2);
        }
    }
    return text;
}

std::optional<std::uint16_t> port_from_url(const nlohmann::json& url) {
    if (!url.is_string()) {
        return std::nullopt;
    }
    const std::string& text = url.get_ref<const std::string&>();
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    if (auto port = parse_decimal(std::string_view(text).substr(colon + 1), 65535)) {
        return static_cast<std::uint16_t>(*port);
    }
    return std::nullopt;
}

// The last line of a stream that is not blank, trimmed.
std::optional<std::string> last_nonblank_line(std::string_view bytes) {
    const std::string text = base::utf8_lossy(bytes);
    std::optional<std::string> last;
    for (std::string_view line : base::split_lines(text)) {
        if (!base::is_blank(line)) {
            last = std::string(base::trim(line));
        }
    }
    return last;
}

// The order of the checks decides which failure is reported: a timeout comes before too much
// output, and both come before the exit code. The output is parsed only after exit code 0.
base::Result<core::ResolvedHub> run_status_command(const core::HubLaunchSpec& spec,
                                                   core::Duration limit) {
    auto run = platform::posix::run_captured(command_from_spec(spec.status), limit);
    if (!run) {
        return base::fail(path_text(spec.status.program) + " could not run: " + run.error());
    }
    if (run->timed_out) {
        return base::fail("kiv hub status did not answer within " + compact_duration(limit));
    }
    if (auto over = run->over_cap_text()) {
        return base::fail("kiv hub status failed: " + *over);
    }
    // Only the last line of the error stream is kept, because a Python traceback ends with the
    // exception and its message.
    if (platform::posix::exit_code_of(run->status) != 0) {
        return base::fail("kiv hub status failed: " +
                          last_nonblank_line(run->err).value_or("no output"));
    }
    return read_status_answer(base::utf8_lossy(run->out), spec.status.env);
}

// A path's components, without "." and the empty one a trailing "/" leaves.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    // Walking "/a/./b/" yields "/", "a", ".", "b" and an empty part, of which "/", "a" and "b"
    // stay. A ".." is kept, since dropping it with its parent could change the place when links
    // are involved.
    for (const fs::path& part : p) {
        const std::string& s = part.native();
        if (s.empty() || s == ".") {
            continue;
        }
        out.push_back(s);
    }
    return out;
}

// fs::canonical fails for a folder that does not exist yet; the path is then compared as it was
// given.
fs::path canonical_or_given(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

// Accepts a null node, so a lookup that found nothing can be passed straight in. The text belongs
// to the node and is copied here, before the tree is freed.
std::optional<std::string> plist_string(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr) {
        return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(length));
}

// A missing or mistyped dictionary gives null, which plist_string turns into nothing, so callers
// can chain the two without checks of their own.
plist_t dict_item(plist_t dict, const char* key) {
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) {
        return nullptr;
    }
    return plist_dict_get_item(dict, key);
}

} // namespace

base::Result<core::ResolvedHub> read_status_answer(std::string_view output,
                                                   const std::map<std::string, std::string>& env) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(output);
    } catch (const nlohmann::json::exception& e) {
        return base::fail("kiv hub status --json: " + json_error_text(e));
    }

    // The fallback comes from the variables given to the status command, not from the app's own
    // environment, so it follows a KIV_DATA_DIR that the user set for the hub.
    fs::path default_data;
    if (auto it = env.find("KIV_DATA_DIR"); it != env.end()) {
        default_data = it->second;
    } else if (auto home = env.find("HOME"); home != env.end()) {
        default_data = fs::path(home->second) / default_data_dir_rel;
    } else {
        default_data = default_data_dir_rel;
    }

    if (!answer.is_object() || answer.empty()) {
        return base::fail(no_control_port);
    }
    std::optional<std::uint16_t> port;
    const auto cp = answer.find("control_port");
    // A number above 65535 fails at once, even when control_url is present. A port that is
    // missing, negative or not an integer falls through to control_url.
    if (cp != answer.end() && cp->is_number_unsigned()) {
        const auto value = cp->get<std::uint64_t>();
        if (value > 65535) {
            return base::fail(no_control_port);
        }
        port = static_cast<std::uint16_t>(value);
    } else if (auto url = answer.find("control_url"); url != answer.end()) {
        port = port_from_url(*url);
    }
    if (!port) {
        return base::fail(no_control_port);
    }

    auto text_member = [&](const char* key) -> std::optional<fs::path> {
        auto it = answer.find(key);
        if (it != answer.end() && it->is_string()) {
            return fs::path(it->get<std::string>());
        }
        return std::nullopt;
    };
    core::ResolvedHub r;
    r.control_port = *port;
    // Each default builds on the line before it. With only data_dir "/d" in the answer, hub_dir
    // becomes "/d/hub" and lock "/d/hub/hub.lock"; a given hub_dir "/h" moves the lock to
    // "/h/hub.lock".
    r.data_dir = text_member("data_dir").value_or(default_data);
    r.hub_dir = text_member("hub_dir").value_or(r.data_dir / "hub");
    r.lock = text_member("lock").value_or(r.hub_dir / "hub.lock");
    return r;
}

std::optional<core::ResolvedHub> resolve_hub(core::Supervisor& s, core::Instant now) {
    if (s.resolved) {
        return s.resolved;
    }
    // Inside the retry wait nothing is run or logged; the caller just gets no answer.
    if (!s.spec || (s.resolve_retry_at && *s.resolve_retry_at > now)) {
        return std::nullopt;
    }
    auto result = run_status_command(*s.spec, s.status_timeout);
    if (result) {
        if (s.resolve_problem) {
            s.resolve_problem.reset();
            log_hub(s, "hub: configuration resolved again");
        }
        // Kept until set_hub_spec drops it, so later ticks do not start the status command again.
        s.resolved = *result;
        return s.resolved;
    }
    const std::string& text = result.error();
    // Compared with the previous failure only: the failures A, A, B, A log three lines.
    if (!s.resolve_problem || *s.resolve_problem != text) {
        log_hub(s, "hub: " + text);
    }
    s.resolve_problem = text;
    // The wait counts from the `now` passed in, so the time the command itself took is part of it.
    s.resolve_retry_at = saturating_add(now, s.resolve_retry);
    return std::nullopt;
}

namespace {

// The lock file holds the hub's pid in decimal: a few bytes. Anything much
// longer is not a pid file, and is not read.
constexpr std::size_t lock_file_cap = 4096;

// The lock file open for reading. The open never blocks (a FIFO planted at
// the path has no writer to wait for), and anything but a regular file
// counts as no lock file at all.
UniqueFd open_lock_file(const fs::path& lock, struct stat& st) {
    // O_NOCTTY keeps a terminal device at this path from becoming the app's controlling terminal.
    // The type is then checked on the open descriptor, so the check and the later reads concern
    // the same file even if the path is replaced.
    UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    return fd;
}

// At most lock_file_cap bytes from the start; nothing when there are more.
std::optional<std::string> read_lock_text(int fd, const struct stat& st) {
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > lock_file_cap) {
        return std::nullopt;
    }
    // One byte more than the cap is asked for, so a file that grew after its size was taken shows
    // up as 4097 bytes and is refused, not cut short into a different number.
    std::string bytes(lock_file_cap + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A read may return less than asked or be interrupted, hence the loop; the explicit offset
        // makes each round go on where the last one ended.
        const ssize_t n =
            ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got > lock_file_cap) {
        return std::nullopt;
    }
    bytes.resize(got);
    return bytes;
}

} // namespace

LockHolder read_hub_lock(const fs::path& lock) {
    struct stat st {};
    UniqueFd fd = open_lock_file(lock, st);
    if (!fd) {
        return {};
    }
    // The lock asked for is shared, so two processes testing at the same moment do not take each
    // other for the hub; only an exclusive lock gets in the way. A failure other than an
    // interruption counts as held.
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        (void)::flock(fd.get(), LOCK_UN);
        return {};
    }
    LockHolder holder;
    holder.held = true;
    const std::optional<std::string> bytes = read_lock_text(fd.get(), st);
    // A held lock with unreadable or odd content still reports held, just without a pid, so
    // callers must handle that pair.
    if (bytes && base::is_valid_utf8(*bytes)) {
        if (auto pid = parse_decimal(base::trim(*bytes), UINT32_MAX)) {
            holder.pid = static_cast<std::uint32_t>(*pid);
        }
    }
    return holder;
}

bool hub_lock_held_by(const fs::path& lock, std::uint32_t pid) {
    // Beyond this range the cast to pid_t would turn negative: 4294967295 would become -1.
    if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    struct stat st {};
    UniqueFd fd = open_lock_file(lock, st);
    if (!fd) {
        return false;
    }
    // Two things must be true: the system could answer, and the answer is yes.
    const auto holds = platform::posix::holds_exclusive_flock(static_cast<pid_t>(pid), fd.get());
    return holds && *holds;
}

base::Result<bool> signal_hub_lock_holder(const fs::path& lock, std::uint32_t pid, int signal) {
    if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    // Pinned first: should the process end after the check and its pid go
    // to another, the signal goes nowhere.
    KIV_TRY_LET(process, platform::posix::ProcessHandle::open(static_cast<pid_t>(pid)));
    if (!*process || !hub_lock_held_by(lock, pid)) {
        return false;
    }
    KIV_TRY((*process)->signal(signal));
    return true;
}

fs::path launch_agent_plist_path(const fs::path& home) {
    return home / "Library/LaunchAgents" / (std::string(launch_agent_label) + ".plist");
}

std::optional<LaunchAgentInfo> read_launch_agent(const fs::path& plist_path) {
    const auto file = platform::posix::read_file(plist_path);
    // The property list library takes a 32-bit length, so a larger file is refused before the cast
    // could shorten it.
    if (file.outcome != platform::posix::ReadOutcome::ok || file.bytes.empty() ||
        file.bytes.size() > UINT32_MAX) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(file.bytes.data(), static_cast<std::uint32_t>(file.bytes.size()), &root);
    if (root == nullptr) {
        return std::nullopt;
    }
    // Frees the whole tree on every return below. The nodes looked up from here on are borrowed
    // from it and must not be freed or kept.
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) {
        return std::nullopt;
    }
    LaunchAgentInfo info;
    // The first program argument is taken as the interpreter; an empty or mistyped array leaves
    // python unset without failing the rest.
    plist_t args = plist_dict_get_item(root, "ProgramArguments");
    if (args != nullptr && plist_get_node_type(args) == PLIST_ARRAY &&
        plist_array_get_size(args) > 0) {
        if (auto first = plist_string(plist_array_get_item(args, 0))) {
            info.python = *first;
        }
    }
    plist_t vars = plist_dict_get_item(root, "EnvironmentVariables");
    // The variable wins over the agent's working folder, which is only looked at when KIV_HOME is
    // missing or not a string.
    if (auto home = plist_string(dict_item(vars, "KIV_HOME"))) {
        info.kiv_home = *home;
    } else if (auto wd = plist_string(plist_dict_get_item(root, "WorkingDirectory"))) {
        info.kiv_home = *wd;
    }
    if (auto data = plist_string(dict_item(vars, "KIV_DATA_DIR"))) {
        info.data_dir = *data;
    }
    info.path = plist_string(dict_item(vars, "PATH"));
    return info;
}

bool same_components(const fs::path& a, const fs::path& b) {
    return components(a) == components(b);
}

bool launchd_agent_serves(platform::SystemProbe* probe, const fs::path& home,
                          const fs::path& data_dir) {
    const auto agent = read_launch_agent(launch_agent_plist_path(home));
    if (!agent) {
        return false;
    }
    // An agent that names no data folder is taken to use the default one under home. Both sides
    // are resolved first, so on macOS "/var/x" and "/private/var/x" match.
    const fs::path agent_data = agent->data_dir.value_or(home / default_data_dir_rel);
    if (!same_components(canonical_or_given(agent_data), canonical_or_given(data_dir))) {
        return false;
    }
    // Asked last, so launchd is not consulted for an agent that serves another folder.
    return probe != nullptr && probe->launchd_service_loaded(launch_agent_label);
}

} // namespace kiv::hub
