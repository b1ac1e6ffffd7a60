#pragma once

// Short children run to completion and judged by their output: the version
// probe of a checkout, discovery's probes and the setup status. The child
// gets no input and no terminal; its two output streams are captured whole.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/hub_records.h"

namespace kiv::hub {

namespace fs = std::filesystem;

// What a finished child left behind.
struct CapturedOutput {
    int status = 0;  // the wait status, as the system reports it
    std::string out; // its standard output
    std::string err; // its standard error

    // A normal exit with code 0.
    bool success() const;
    // The exit code of a normal exit; none after a death by signal.
    std::optional<int> exit_code() const;
    // The signal that ended it; none after a normal exit.
    std::optional<int> signal() const;
};

// Runs the command (exactly its environment, standard input from the null
// device, a process group of its own) and waits for it at most `limit`;
// past that its whole group is killed. The run ends shortly after the
// command exits, even when something it started still holds its output
// (that is killed with the group). A non-zero exit is an answer, not an
// error; output longer than the capture's cap is an error. Blocks: never
// call it on the main thread.
base::Result<CapturedOutput> run_captured(const core::CommandSpec& spec,
                                          std::chrono::nanoseconds limit);

// The version line ("kiv-core ...") of a good answer to
// `python -m kiv_core version`; otherwise the problem (the last non-blank
// line of standard error, else the first line of standard output), which
// may be empty.
base::Result<std::string> parse_core_version(const CapturedOutput& output);

// The checkout's .venv/bin/python when it is a regular file (a symbolic
// link to one counts, and is returned as the link), else the saved
// interpreter when it is one, else none.
std::optional<fs::path> venv_python(const fs::path& checkout, const std::optional<fs::path>& saved);

} // namespace kiv::hub
