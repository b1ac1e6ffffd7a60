#pragma once

// The wizard's long steps: one app-wide running-step slot with its cancel
// flag, and the runner that starts a step's child in a process group of its
// own, streams its output lines to the page as JSON events, interrupts it on
// cancel or at its time limit (SIGINT, then SIGKILL after the grace) and
// reports how it ended.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "wizard/child_spec.h"
#include "wizard/wizard_state.h"

namespace kiv::platform::ui {
class Channel;
} // namespace kiv::platform::ui

namespace kiv::core {
class Core;
}

namespace kiv::wizard {

struct StepOutcome {
    std::optional<int> code;
    std::optional<int> signal;
    bool timed_out = false;
    bool cancelled = false;

    bool operator==(const StepOutcome&) const = default;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The claim of the running-step slot. Dropping it unreleased frees the slot
// too, so a step that fails unexpectedly never blocks the next one.
class StepGuard {
public:
    StepGuard(Wizard& wizard, CancelFlag cancel);
    StepGuard(StepGuard&& other) noexcept;
    StepGuard& operator=(StepGuard&&) = delete;
    StepGuard(const StepGuard&) = delete;
    ~StepGuard();

    const std::atomic<bool>& cancel() const { return *cancel_; }
    // Empties the slot, whatever it holds; later calls do nothing.
    void release();

private:
    Wizard* wizard_;
    CancelFlag cancel_;
};

inline constexpr std::string_view another_step_running = "Another step is still running.";

base::Result<StepGuard> begin_step(Wizard& wizard);
void end_step(StepGuard& guard);

// Where a run's events go: one compact JSON text per call. Failures are the
// sink's own business; the run never waits on them.
using EventSink = std::function<void(std::string json_text)>;
// Where the run's log lines go.
using StepLog = std::function<void(std::string line)>;

// A sink over a page's channel; failed sends are dropped.
EventSink channel_sink(const platform::ui::Channel& channel);
// The app log through log_app (standard error without a Core).
StepLog core_step_log(std::shared_ptr<core::Core> core);

// Runs the step to its end. The error text names the step when its child
// cannot be started or watched; then nothing was sent.
base::Result<StepOutcome> run_step(const StepLog& log, const StepSpec& spec,
                                   const std::atomic<bool>& cancel, const EventSink& events);
base::Result<StepOutcome> run_step(std::shared_ptr<core::Core> core, const StepSpec& spec,
                                   const std::atomic<bool>& cancel,
                                   const platform::ui::Channel& events);

// Sends {"cancelled":..,"code":..,"event":"ended","signal":..,"timed_out":..}
// and hands the outcome back.
StepOutcome send_ended(const EventSink& events, const StepOutcome& outcome);
StepOutcome send_ended(const platform::ui::Channel& events, const StepOutcome& outcome);

// The reply of a step command: the four fields in declaration order.
std::string serialize_step_outcome(const StepOutcome& outcome);

// The program and every argument joined by single blanks.
std::string step_label(const StepSpec& spec);
// "kiv" and the arguments after "kiv_core" for the assistant's steps, else
// the step label.
std::string run_label(const StepSpec& spec);

// --- line handling, shared by the two stream readers ---

inline constexpr std::size_t max_line_bytes = 1024 * 1024;

struct LineBuffer {
    std::string bytes;
    bool truncated = false;
};

// Appends a chunk and takes out the finished lines (decoded, one carriage
// return removed); a line longer than max_line_bytes keeps its first part.
std::vector<std::string> split_lines(LineBuffer& buffer, std::string_view chunk);
std::string take_rest_line(LineBuffer& buffer);

// One JSON value read from a child's output, with white space around it;
// discarded when the text is anything else (a NUL in it included).
nlohmann::json parse_child_json(std::string_view text);

// The event of one standard output line: the object it holds (keys sorted,
// compact) or a text event; none for a blank line. An object that names
// one of the runner's own events ("ended", "text", "stderr") is a text
// event too.
std::optional<std::string> stdout_event(std::string_view line);
// The event of one standard error line; none for a blank line.
std::optional<std::string> stderr_event_of(std::string_view line);
std::string text_event(std::string_view line);
std::string stderr_event(std::string_view line);

} // namespace kiv::wizard
