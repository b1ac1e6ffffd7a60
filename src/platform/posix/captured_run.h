#pragma once

// The one way the app runs a child whose output it reads whole (the hub's
// status command, sudo and pmset, the wizard's probes and setup status).
// Built on `spawn`: whatever the child does, the app's memory and time stay
// bounded. Each stream keeps at most `max_bytes_per_stream` bytes and the
// rest is read and dropped, so the child never blocks on a full pipe. Once
// the child has exited, reading goes on for a short grace only: a
// grandchild that keeps the pipes open delays nothing, and the run counts
// as finished with what was read.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/posix/spawn.h"

namespace kiv::platform::posix {

// About a megabyte per stream: every answer the app reads is a few
// kilobytes, and a child flooding its output costs no more than this.
inline constexpr std::uint64_t captured_stream_cap = 1u << 20;

// How long reading goes on once the child has exited: what it wrote is in
// the pipes already; only a grandchild may still be writing.
inline constexpr std::chrono::milliseconds captured_exit_grace{100};

struct CaptureLimits {
    std::uint64_t max_bytes_per_stream = captured_stream_cap;
    std::chrono::milliseconds exit_grace = captured_exit_grace;
};

// A finished run of a command whose standard output and error were
// captured.
struct CapturedRun {
    bool timed_out = false;    // killed with SIGKILL when the limit passed
    int status = 0;            // the wait status
    std::string out;           // at most the cap
    std::string err;           // at most the cap
    bool out_over_cap = false; // more was written than kept
    bool err_over_cap = false;

    // "its standard output was longer than 1048576 bytes" (or error) when
    // a stream passed its cap: an answer that cannot be judged.
    std::optional<std::string> over_cap_text() const;

    std::uint64_t cap = captured_stream_cap;
};

// Runs a command with its standard output and error in pipes (standard
// input as the options say) and captures both until the child has exited,
// plus the grace. When `limit` passes first it is killed with SIGKILL (its
// whole process group when it has one of its own) and reported as timed
// out; a limit too large to represent means none. A child with a group of
// its own whose group still holds the pipes after the grace is killed the
// same way, so nothing it left behind lingers. The error text says why it
// could not be started, read or waited for. Blocks: never call it on the
// main thread.
base::Result<CapturedRun> run_captured(SpawnOptions options, std::chrono::nanoseconds limit,
                                       CaptureLimits limits = {});

// The capture of `run_captured` for a caller that has spawned the child
// itself (with both output streams piped) and tells starting apart from
// reading: `own_group` when the child leads a process group of its own;
// no deadline means none. The error text says why reading or waiting
// failed.
base::Result<CapturedRun>
capture_child(Child& child, bool own_group,
              std::optional<std::chrono::steady_clock::time_point> deadline,
              CaptureLimits limits = {});

// The deadline `limit` from now, or none when it cannot be represented.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::nanoseconds limit);

} // namespace kiv::platform::posix
