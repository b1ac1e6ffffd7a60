/*
 * Runs a short child to its end and turns what it left into an answer or an error text.
 * run_captured separates runs without a usable result (not started, timed out, too much output)
 * from finished ones and hands the latter on whatever their exit code; parse_core_version then
 * judges status and text together. venv_python picks an interpreter by looking at the disk alone
 * and starts nothing.
 */
#include "hub/captured.h"

#include <sys/stat.h>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "core/command_line.h"
#include "hub/command_spec.h"
#include "platform/posix/captured_run.h"

namespace kiv::hub {

namespace posix = platform::posix;

namespace {

// The text after its first line feed is dropped, and one carriage return
// before it; then the line is trimmed.
std::string first_line(const std::string& text) {
    std::string_view line = text;
    if (const auto nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
    }
    return std::string(base::trim_unicode(line));
}

bool is_regular_file_at(const fs::path& path) {
    // stat follows links, so a link to a regular file counts; a missing file or a dangling link
    // gives false.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool CapturedOutput::success() const {
    // An empty optional never equals 0, so a death by signal is no success.
    return exit_code() == 0;
}

std::optional<int> CapturedOutput::exit_code() const {
    return posix::exit_code_of(status);
}

std::optional<int> CapturedOutput::signal() const {
    return posix::term_signal_of(status);
}

base::Result<CapturedOutput> run_captured(const core::CommandSpec& spec,
                                          std::chrono::nanoseconds limit) {
    const std::string command = core::command_line_text(spec);
    posix::SpawnOptions options = command_from_spec(spec);
    options.in = posix::Stdio::null_device();
    options.out = posix::Stdio::piped();
    options.err = posix::Stdio::piped();
    // Its own group, so that the limit ends whatever the probe started too.
    options.new_process_group = true;

    // Set before the spawn, so the time it takes to start the child counts against the limit.
    const auto deadline = posix::deadline_after(limit);
    auto spawned = posix::spawn(options);
    if (!spawned) {
        return base::fail("`" + command + "` could not start: " + spawned.error());
    }
    auto run = posix::capture_child(**spawned, true, deadline);
    if (!run) {
        return base::fail("`" + command + "` failed: " + run.error());
    }
    if (run->timed_out) {
        // Whole seconds, rounded down: a limit of 1500 ms reads as 1 s.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return base::fail("`" + command + "` did not finish within " + std::to_string(seconds) +
                          " s.");
    }
    if (auto over = run->over_cap_text()) {
        return base::fail("`" + command + "` failed: " + *over);
    }
    return CapturedOutput{run->status, std::move(run->out), std::move(run->err)};
}

base::Result<std::string> parse_core_version(const CapturedOutput& output) {
    static constexpr std::string_view prefix = "kiv-core ";
    const std::string line = first_line(base::utf8_lossy(output.out));
    // The prefix ends in a blank while the line is trimmed, so a bare "kiv-core" with no version
    // after it is refused.
    if (output.success() && line.size() >= prefix.size() && line.starts_with(prefix)) {
        return line;
    }
    return base::fail(base::last_nonblank_line(base::utf8_lossy(output.err)).value_or(line));
}

std::optional<fs::path> venv_python(const fs::path& checkout,
                                    const std::optional<fs::path>& saved) {
    fs::path candidate = checkout / ".venv" / "bin" / "python";
    if (is_regular_file_at(candidate)) {
        // Not resolved if it is a link: Python finds its virtual environment from the path it was
        // started by, and the link's target would run without it.
        return candidate;
    }
    if (saved && !saved->empty() && is_regular_file_at(*saved)) {
        return *saved;
    }
    return std::nullopt;
}

} // namespace kiv::hub
