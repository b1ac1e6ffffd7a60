/*
 * Runs one wizard step at a time as a child process and turns its output into JSON events.
 * begin_step claims the wizard's single slot and hands out a guard whose flag run_step polls. Two
 * reader threads split the child's pipes into lines, make events of them and put them on a queue.
 * The thread that called run_step takes them off and calls the sink, and it also does the
 * interrupting, killing and reaping. The closing "ended" event is not part of run_step: a caller
 * sends it with send_ended.
 */
#include "wizard/step_runner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>
#include <utility>

#include "base/json_depth.h"
#include "base/queue.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/app_log.h"
#include "core/command_line.h"
#include "hub/command_spec.h"
#include "platform/ipc.h"
#include "platform/posix/spawn.h"
#include "platform/posix/threads.h"

namespace kiv::wizard {

namespace posix = platform::posix;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// --- the slot ---

StepGuard::StepGuard(Wizard& wizard, CancelFlag cancel)
    : wizard_(&wizard), cancel_(std::move(cancel)) {}

// The source is left with a null wizard, so its destructor neither frees the slot nor takes its
// lock. begin_step depends on this: its temporary guard dies while the slot's lock is still held
// there.
StepGuard::StepGuard(StepGuard&& other) noexcept
    : wizard_(std::exchange(other.wizard_, nullptr)), cancel_(other.cancel_) {}

StepGuard::~StepGuard() {
    release();
}

// Clearing the pointer makes a second call harmless. Without it, a guard released by end_step
// would empty the slot again in its destructor, by which time another step may have claimed it.
void StepGuard::release() {
    if (wizard_ == nullptr) {
        return;
    }
    wizard_->running.lock()->reset();
    wizard_ = nullptr;
}

// The lock is held from the test to the assignment, so two callers cannot both find the slot
// empty. Slot and guard share one flag, which therefore outlives the slot's reset for as long as
// the guard exists.
base::Result<StepGuard> begin_step(Wizard& wizard) {
    auto running = wizard.running.lock();
    if (*running) {
        return base::fail(std::string(another_step_running));
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    *running = flag;
    return StepGuard(wizard, std::move(flag));
}

// Frees the slot before the guard's scope ends, so that the next step can begin already.
void end_step(StepGuard& guard) {
    guard.release();
}

// --- sinks ---

EventSink channel_sink(const platform::ui::Channel& channel) {
    // The lambda keeps its own copy of the channel, so the sink does not depend on the caller's
    // reference staying alive.
    return [channel](std::string json_text) {
        (void)channel.send_json(std::move(json_text));
    };
}

StepLog core_step_log(std::shared_ptr<core::Core> core) {
    return [core = std::move(core)](std::string line) {
        core::log_app(core.get(), std::move(line));
    };
}

// --- texts ---

namespace {

// Child output may hold bytes that are not valid UTF-8; the replace handler puts U+FFFD there,
// where the default one would throw. An indent of -1 keeps the text on one line.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json optional_number(const std::optional<int>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

} // namespace

nlohmann::json parse_child_json(std::string_view text) {
    // The parser takes a NUL for the end of its input and would accept
    // whatever follows it; no JSON text holds one.
    if (text.find('\0') != std::string_view::npos) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // With exceptions turned off, bad input gives a discarded value, for which is_object() is
    // false, so stdout_event falls through to a text event.
    return nlohmann::json::parse(text, nullptr, false);
}

std::string text_event(std::string_view line) {
    nlohmann::json event = {{"event", "text"}, {"line", std::string(line)}};
    return json_text(event);
}

std::string stderr_event(std::string_view line) {
    nlohmann::json event = {{"event", "stderr"}, {"line", std::string(line)}};
    return json_text(event);
}

namespace {

// The names of the events the runner builds itself.
bool is_runner_event_name(const nlohmann::json& object) {
    auto name = object.find("event");
    if (name == object.end() || !name->is_string()) {
        return false;
    }
    const std::string& text = name->get_ref<const std::string&>();
    return text == "ended" || text == "text" || text == "stderr";
}

} // namespace

// Only an object passes through as an event of its own; arrays, numbers and broken JSON become
// text. For example {"b":1,"a":2} goes out as {"a":2,"b":1}, while {"event":"ended"} becomes the
// line of a "text" event.
std::optional<std::string> stdout_event(std::string_view line) {
    const std::string_view trimmed = base::trim_unicode(line);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    // The line's own object is the first level; 127 levels are allowed.
    if (trimmed.front() == '{' && base::json_depth_within(trimmed, 127)) {
        nlohmann::json value = parse_child_json(trimmed);
        // A child's object under one of the runner's own names would pass
        // for the runner: an "ended" would end the run on the page while
        // the step still runs. It goes as the text it is.
        if (value.is_object() && !is_runner_event_name(value)) {
            return json_text(value);
        }
    }
    // Only the end is trimmed here, so indented output keeps its shape: "  ok  " is sent as "
    // ok".
    return text_event(base::trim_unicode_end(line));
}

std::optional<std::string> stderr_event_of(std::string_view line) {
    if (base::trim_unicode(line).empty()) {
        return std::nullopt;
    }
    return stderr_event(base::trim_unicode_end(line));
}

// Empties the buffer and clears its truncated mark, so the next line starts with the full room.
// Decoding waits until the line is complete, because a character's bytes may be spread over two
// chunks.
std::string take_rest_line(LineBuffer& buffer) {
    std::string bytes = std::exchange(buffer.bytes, std::string());
    if (!bytes.empty() && bytes.back() == '\r') {
        bytes.pop_back();
    }
    buffer.truncated = false;
    return base::utf8_lossy(bytes);
}

namespace {

// Keeps what still fits and drops the rest of the line. With 1048570 bytes held and 10 more
// coming, the room is 6: six bytes are added and truncated is set. A part that fits exactly does
// not set it.
void append_within_room(LineBuffer& buffer, std::string_view part) {
    const std::size_t room =
        buffer.bytes.size() >= max_line_bytes ? 0 : max_line_bytes - buffer.bytes.size();
    if (part.size() > room) {
        buffer.bytes.append(part.substr(0, room));
        buffer.truncated = true;
    } else {
        buffer.bytes.append(part);
    }
}

} // namespace

// An unfinished tail stays in the buffer for the next call. With "ab" held, the chunk "c\r\nde"
// returns "abc" and leaves "de".
std::vector<std::string> split_lines(LineBuffer& buffer, std::string_view chunk) {
    std::vector<std::string> lines;
    while (true) {
        const std::size_t newline = chunk.find('\n');
        if (newline == std::string_view::npos) {
            append_within_room(buffer, chunk);
            return lines;
        }
        append_within_room(buffer, chunk.substr(0, newline));
        lines.push_back(take_rest_line(buffer));
        chunk.remove_prefix(newline + 1);
    }
}

std::string step_label(const StepSpec& spec) {
    return core::command_line_text(hub::path_text(spec.program), spec.args);
}

// Shortens the label for the log: the arguments "-m", "kiv_core", "setup", "status" give the text
// for "kiv" with "setup" and "status". The first "kiv_core" counts. run_step's error messages use
// the full step label instead.
std::string run_label(const StepSpec& spec) {
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
        if (spec.args[i] == "kiv_core") {
            return core::command_line_text("kiv",
                                           std::span<const std::string>(spec.args).subspan(i + 1));
        }
    }
    return step_label(spec);
}

StepOutcome send_ended(const EventSink& events, const StepOutcome& outcome) {
    nlohmann::json event = {{"event", "ended"},
                            {"code", optional_number(outcome.code)},
                            {"signal", optional_number(outcome.signal)},
                            {"timed_out", outcome.timed_out},
                            {"cancelled", outcome.cancelled}};
    events(json_text(event));
    return outcome;
}

StepOutcome send_ended(const platform::ui::Channel& events, const StepOutcome& outcome) {
    return send_ended(channel_sink(events), outcome);
}

// The ordered type keeps the order of insertion, where plain nlohmann::json would sort the keys. A
// clean exit gives {"code":0,"signal":null,"timed_out":false,"cancelled":false}.
std::string serialize_step_outcome(const StepOutcome& outcome) {
    nlohmann::ordered_json reply;
    reply["code"] =
        outcome.code ? nlohmann::ordered_json(*outcome.code) : nlohmann::ordered_json(nullptr);
    reply["signal"] =
        outcome.signal ? nlohmann::ordered_json(*outcome.signal) : nlohmann::ordered_json(nullptr);
    reply["timed_out"] = outcome.timed_out;
    reply["cancelled"] = outcome.cancelled;
    return reply.dump();
}

// --- the run ---

namespace {

// Two readers send, the runner receives: the queue closes once both readers
// have ended; once the runner has gone, sends are discarded so a reader
// keeps draining its pipe.
using EventSender = base::QueueSender<std::string>;

enum class Stream { out, err };

// Body of a reader thread: reads until the end of the pipe or an error, and sends one event for
// each line that is not blank.
void read_stream(posix::UniqueFd& fd, EventSender& queue, Stream stream) {
    LineBuffer buffer;
    std::string chunk(16 * 1024, '\0');
    const auto handle = [&](const std::string& line) {
        std::optional<std::string> event =
            stream == Stream::out ? stdout_event(line) : stderr_event_of(line);
        if (event) {
            queue.send(std::move(*event));
        }
    };
    while (true) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        // A signal that interrupts the read is not the end of the stream.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (const std::string& line :
             split_lines(buffer, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
            handle(line);
        }
    }
    // The last line may come without a newline; it is still sent.
    if (!buffer.bytes.empty() || buffer.truncated) {
        handle(take_rest_line(buffer));
    }
    fd.reset();
}

// The sender is dropped when the reader ends, or when its thread never
// started.
void start_reader(const char* name, posix::UniqueFd fd, EventSender queue, Stream stream) {
    // Shared pointers let the thread's body and this scope both own the pipe and the sender, so
    // they go away with the last owner, whether or not the thread starts.
    auto owned = std::make_shared<posix::UniqueFd>(std::move(fd));
    auto sender = std::make_shared<EventSender>(std::move(queue));
    base::Status started = posix::spawn_named_thread(
        name, [owned, sender, stream] { read_stream(*owned, *sender, stream); });
    if (!started) {
        std::string line = "kiv-app: a reader thread could not start: " + started.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        // The failed thread's copy of the body is gone; ours closes the pipe
        // and drops the sender as this scope ends.
    }
}

// One write may take only part of the bytes: if 4 of 10 are taken, the next round offers the
// remaining 6.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // a child that does not read its input is not a failure
        }
        done += static_cast<std::size_t>(n);
    }
}

// The writing has its own thread because a large input can fill the pipe and block while the
// runner must keep serving the child's output. The thread gets its own copy of the input. Closing
// the pipe afterwards shows the child the end of its input.
void start_input_writer(posix::UniqueFd fd, const std::string& input) {
    auto owned = std::make_shared<posix::UniqueFd>(std::move(fd));
    auto bytes = std::make_shared<std::string>(input);
    (void)posix::spawn_named_thread("kiv-wizard-stdin", [owned, bytes] {
        write_all(owned->get(), *bytes);
        owned->reset();
    });
}

// The group keeps the child's process id as its id for as long as any
// member lives, also after the child itself has been reaped.
bool group_has_members(pid_t group) {
    // Signal 0 delivers nothing and only tests whether the group exists. EPERM also means that it
    // does, just with members this process may not signal.
    return ::killpg(group, 0) == 0 || errno == EPERM;
}

void kill_step_group(posix::Child& child, int signal) {
    if (!child.kill_group(signal)) {
        // Refused once the child has been reaped; its group may live on.
        (void)::killpg(child.pid(), signal);
    }
}

// Builds the log's wording, such as "exit code 0" or "signal 9, timed out".
std::string how_it_ended(const StepOutcome& outcome) {
    std::string how = outcome.code     ? "exit code " + std::to_string(*outcome.code)
                      : outcome.signal ? "signal " + std::to_string(*outcome.signal)
                                       : "an unknown end";
    if (outcome.cancelled) {
        how += ", cancelled";
    } else if (outcome.timed_out) {
        how += ", timed out";
    }
    return how;
}

} // namespace

base::Result<StepOutcome> run_step(const StepLog& log, const StepSpec& spec,
                                   const std::atomic<bool>& cancel, const EventSink& events) {
    const std::string label = run_label(spec);
    log("setup wizard: " + label);

    posix::SpawnOptions options;
    options.program = spec.program;
    options.args = spec.args;
    options.cwd = spec.cwd;
    options.env = spec.env;
    options.in = spec.input ? posix::Stdio::piped() : posix::Stdio::null_device();
    options.out = posix::Stdio::piped();
    options.err = posix::Stdio::piped();
    // A group of its own lets one signal reach the child and whatever it started there, without
    // touching the app.
    options.new_process_group = true;
    auto spawned = posix::spawn(options);
    if (!spawned) {
        std::string message = "`" + step_label(spec) + "` could not start: " + spawned.error();
        log("setup wizard: " + message);
        return base::fail(std::move(message));
    }
    posix::Child& child = **spawned;

    if (spec.input) {
        start_input_writer(child.take_stdin(), *spec.input);
    }
    auto [sender, queue] = base::make_queue<std::string>();
    start_reader("kiv-wizard-stdout", child.take_stdout(), sender.another(), Stream::out);
    // The second reader takes the original sender, so the runner keeps none; otherwise the queue
    // would never close when both readers have ended.
    start_reader("kiv-wizard-stderr", child.take_stderr(), std::move(sender), Stream::err);

    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> interrupted_at;
    bool killed = false;
    bool cancelled = false;
    bool timed_out = false;
    std::optional<int> status;
    std::optional<Clock::time_point> ended_at;
    bool readers_done = false;
    // The child has ended but its group, interrupted, still has members
    // that have not had the kill.
    bool group_pending = false;
    using Kind = base::Received<std::string>::Kind;

    // Each pass forwards events, checks the cancel flag and the time limit, escalates to the kill
    // if due, tries to reap the child, and then decides whether to leave.
    while (true) {
        if (!readers_done) {
            base::Received<std::string> got = queue.receive_until(Clock::now() + 50ms);
            switch (got.kind) {
            case Kind::item:
                events(std::move(*got.item));
                // At most 256 further events are taken per pass, so a child that prints without
                // pause cannot hold off the checks below.
                for (int more = 0; more < 256; ++more) {
                    got = queue.try_receive();
                    if (got.kind != Kind::item) {
                        break;
                    }
                    events(std::move(*got.item));
                }
                break;
            case Kind::closed:
                readers_done = true;
                break;
            case Kind::nothing_yet:
                break;
            }
        } else if (!status || group_pending) {
            std::this_thread::sleep_for(50ms); // resumes after a signal on its own
        }

        const Clock::time_point now = Clock::now();
        // Only one interrupt is sent, and only before the child is reaped. The cancel flag is
        // looked at first, so a step that is both cancelled and over its limit counts as
        // cancelled, and the two marks are never both set.
        if (!status && !interrupted_at) {
            if (cancel.load()) {
                cancelled = true;
                (void)child.kill_group(SIGINT);
                interrupted_at = now;
            } else if (now - start >= spec.limit) {
                timed_out = true;
                (void)child.kill_group(SIGINT);
                interrupted_at = now;
            }
        }
        // The kill goes to the whole group even when the child itself has
        // already ended: whatever it started and that ignored the
        // interrupt would otherwise outlive the step.
        if (interrupted_at && !killed && now - *interrupted_at >= spec.grace) {
            kill_step_group(child, SIGKILL);
            killed = true;
        }
        if (!status) {
            auto waited = child.try_wait();
            if (!waited) {
                std::string message =
                    "`" + step_label(spec) + "` could not be watched: " + waited.error();
                log("setup wizard: " + message);
                // From here on the readers' sends are discarded, while they go on draining their
                // pipes.
                queue.close();
                return base::fail(std::move(message));
            }
            if (*waited) {
                status = **waited;
                ended_at = Clock::now();
            }
        }

        if (status) {
            // Once the kill has been sent this is false, so the loop does not wait for the group
            // any longer.
            group_pending = interrupted_at && !killed && group_has_members(child.pid());
            // A process left in the background may hold the pipes open, so the readers get one
            // second at most after the child's end. If the child exits at 3.0 s and such a process
            // stays, the loop ends at about 4.0 s.
            if (!group_pending && (readers_done || Clock::now() - *ended_at >= 1s)) {
                break;
            }
        }
    }

    // Events may still be queued when the loop leaves; they are forwarded before the outcome is
    // returned, so a later "ended" event follows them.
    for (base::Received<std::string> got = queue.try_receive(); got.kind == Kind::item;
         got = queue.try_receive()) {
        events(std::move(*got.item));
    }
    queue.close();

    StepOutcome outcome;
    outcome.code = posix::exit_code_of(*status);
    outcome.signal = posix::term_signal_of(*status);
    // These two marks say that the runner interrupted the step, not how the child ended: a child
    // that answers SIGINT by exiting with 0 has code 0 and cancelled true.
    outcome.timed_out = timed_out;
    outcome.cancelled = cancelled;
    log("setup wizard: " + label + " ended (" + how_it_ended(outcome) + ")");
    return outcome;
}

base::Result<StepOutcome> run_step(std::shared_ptr<core::Core> core, const StepSpec& spec,
                                   const std::atomic<bool>& cancel,
                                   const platform::ui::Channel& events) {
    return run_step(core_step_log(std::move(core)), spec, cancel, channel_sink(events));
}

} // namespace kiv::wizard
