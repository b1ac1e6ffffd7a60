/*
 * Builds the Snapshot that the views show: it copies the Core's records under one lock at a time,
 * decides the hub's state from them, and turns the copies into texts. gather_hub_view reads the
 * Supervisor record into a HubView; add_hub_texts then works on that view alone, so it has to run
 * second and needs no lock. The hub's health and status answers are loosely typed JSON, so they
 * are read through small helpers that give nothing for a missing key or a wrong type, and the
 * texts then fall back to words such as "unknown".
 */
#include "core/snapshot.h"

#include <cmath>
#include <limits>

#include "base/utf8.h"
#include "core/command_line.h"
#include "core/sleep.h"

namespace kiv::core {

namespace {

using nlohmann::json;

// The result points into `value` and lives only as long as it does. No answer, a non-object and an
// absent key all give null; a key holding JSON null gives a valid pointer, which the caller has to
// test.
const json* entry(const std::optional<json>& value, const char* key) {
    if (!value || !value->is_object()) {
        return nullptr;
    }
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

// Without this overload a plain json argument would be converted to a temporary optional, and the
// returned pointer would dangle.
const json* entry(const json& value, const char* key) {
    if (!value.is_object()) {
        return nullptr;
    }
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* text_entry(const json& value, const char* key) {
    const json* e = entry(value, key);
    return e != nullptr && e->is_string() ? e->get_ptr<const std::string*>() : nullptr;
}

// A JSON number that is a non-negative whole number (not a float).
std::optional<std::uint64_t> whole_number(const json& value) {
    // nlohmann's parser stores non-negative integers as unsigned; the signed branch below serves
    // values built from a signed C++ integer. 5.0 is a float and gives nothing.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        std::int64_t n = value.get<std::int64_t>();
        if (n >= 0) {
            return static_cast<std::uint64_t>(n);
        }
    }
    return std::nullopt;
}

std::optional<double> number_entry(const std::optional<json>& value, const char* key) {
    const json* e = entry(value, key);
    if (e == nullptr || !e->is_number()) {
        return std::nullopt;
    }
    return e->get<double>();
}

// 2^64 is exact as a double, while the largest uint64 is not and would round up to it, hence the
// >= below.
constexpr double two_to_64 = 18446744073709551616.0;

// Casting a double outside the target's range is undefined, so both ends are caught before the
// cast. Fractions are dropped: 59.9 gives 59.
std::uint64_t saturating_whole(double seconds) {
    if (!(seconds > 0)) { // negative values and NaN
        return 0;
    }
    if (seconds >= two_to_64) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(seconds);
}

// Rounds up so that a countdown does not reach 0 early: 1,500,000,000 ns gives 1 + 1 = 2. A moment
// already past gives 0. Relies on Duration counting nanoseconds.
std::uint64_t seconds_rounded_up(Duration d) {
    if (d <= Duration::zero()) {
        return 0;
    }
    const auto ns = static_cast<std::uint64_t>(d.count());
    return ns / 1000000000u + (ns % 1000000000u != 0 ? 1 : 0);
}

bool is_guard_state(const std::string& s) {
    return s == "off" || s == "unlocked" || s == "locked" || s == "verifying" || s == "unavailable";
}

// The reason becomes part of menu text, so only short lowercase words pass. The test is per byte,
// so any non-ASCII character fails it.
bool is_guard_reason(const std::string& s) {
    if (s.empty() || s.size() > 48) {
        return false;
    }
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Each field degrades by itself: an unlisted state becomes "unknown", a flag that is not a JSON
// boolean (1, say) reads as false, and a malformed reason is left out.
GuardStatus read_guard(const json& guard) {
    GuardStatus g;
    const std::string* state = text_entry(guard, "state");
    g.state = state != nullptr && is_guard_state(*state) ? *state : "unknown";
    if (const std::string* reason = text_entry(guard, "reason");
        reason != nullptr && is_guard_reason(*reason)) {
        g.reason = *reason;
    }
    const json* enrolled = entry(guard, "enrolled");
    g.enrolled = enrolled != nullptr && enrolled->is_boolean() && enrolled->get<bool>();
    const json* available = entry(guard, "available");
    g.available = available != nullptr && available->is_boolean() && available->get<bool>();
    return g;
}

// The order of the tests is the priority: a spec problem wins even over a running process, and our
// own process wins over anything seen outside.
HubState decide_state(const Supervisor& s, const std::optional<std::uint32_t>& hpid) {
    if (s.spec_problem) {
        return HubState::not_configured;
    }
    if (s.process) {
        // Tested before the health pid, so a hub that still answers while it shuts down shows as
        // stopping, not up.
        if (s.process->stop_requested_at) {
            return HubState::stopping;
        }
        // Another hub may be the one answering, so the pid has to match our child: with child 612
        // and an answer from 500 the state stays starting.
        if (hpid && *hpid == s.process->pid) {
            return HubState::up;
        }
        return HubState::starting;
    }
    // There is no process of ours here, so either a foreign sighting or a health pid means that
    // someone else runs the hub.
    if (s.foreign_hub.seen == ForeignHub::Seen::not_seen && !hpid) {
        // With the switch on, a pending restart outranks launchd, which outranks a resolve
        // problem. `stopped_outside` counts whatever the switch says.
        if (s.switch_on && s.restart_at) {
            return HubState::restarting;
        }
        if (s.switch_on && s.left_to_launchd) {
            return HubState::launchd_idle;
        }
        if (s.switch_on && s.resolve_problem) {
            return HubState::error;
        }
        if (s.stopped_outside) {
            return HubState::stopped;
        }
        return HubState::off;
    }
    return HubState::elsewhere;
}

// Empty without a pid. The starting and stopping states arise only with a process, whose pid
// gather_hub_view copies, so their parentheses are filled.
std::string pid_text(const HubView& hub) {
    return hub.pid ? "pid " + std::to_string(*hub.pid) : std::string();
}

// Never below 1, so a restart that is due or overdue (0 left) reads "1 s" and not "0 s".
std::uint64_t restart_seconds_shown(const HubView& hub) {
    return hub.restart_in_s && *hub.restart_in_s > 1 ? *hub.restart_in_s : 1;
}

std::string where_text(const HubView& hub) {
    return hub.launchd ? "run by launchd" : "started outside the app";
}

constexpr const char* dot = " \u00b7 ";

// The switch has no default, so a compiler's enum warning can point out a state missing here. The
// last return serves only values outside the enum.
std::string first_line(const HubView& hub) {
    const std::string p = pid_text(hub);
    switch (hub.state) {
    case HubState::not_configured:
        return "Hub: not set up (Settings\u2026)";
    case HubState::off:
        return "Hub: off";
    case HubState::starting:
        return "Hub: starting\u2026 (" + p + ")";
    case HubState::up:
        if (hub.uptime_s) {
            return "Hub: up " + format_duration(*hub.uptime_s) + dot + p;
        }
        return "Hub: up" + std::string(dot) + p;
    case HubState::stopping:
        return "Hub: stopping\u2026 (" + p + ")";
    case HubState::restarting:
        return "Hub: restarting in " + std::to_string(restart_seconds_shown(hub)) + " s";
    case HubState::stopped:
        return "Hub: stopped (exited cleanly)";
    case HubState::elsewhere: {
        // The pid part brings its own leading separator, so leaving it out leaves no stray dot:
        // "Hub: up 2 h 5 min · run by launchd".
        const std::string s = hub.pid ? dot + p : std::string();
        if (hub.uptime_s) {
            return "Hub: up " + format_duration(*hub.uptime_s) + s + dot + where_text(hub);
        }
        return "Hub: running" + s + dot + where_text(hub);
    }
    case HubState::launchd_idle:
        return "Hub: left to launchd (com.kiv.hub is loaded)";
    case HubState::error:
        return "Hub: configuration error (Settings\u2026)";
    }
    return {};
}

// Sets the title and detail only; add_hub_texts fills the panel's other fields.
void panel_title_detail(const HubView& hub, HubPanel& panel) {
    const std::string p = pid_text(hub);
    switch (hub.state) {
    case HubState::not_configured:
        panel.title = "Not set up";
        panel.detail = "Pick the kiv checkout in Settings";
        return;
    case HubState::off:
        panel.title = "Off";
        panel.detail = "Switch it on to start the hub";
        return;
    case HubState::starting:
        panel.title = "Starting\u2026";
        panel.detail = hub.pid ? p : "waiting for the hub";
        return;
    case HubState::up:
        panel.title = hub.uptime_s ? "Up " + format_duration(*hub.uptime_s) : "Up";
        panel.detail = hub.pid ? p + dot + "started by the app" : "started by the app";
        return;
    case HubState::stopping:
        panel.title = "Stopping\u2026";
        panel.detail = p;
        return;
    case HubState::restarting:
        panel.title = "Restarting in " + std::to_string(restart_seconds_shown(hub)) + " s";
        panel.detail = hub.restarts < 2
                           ? "after an unexpected exit"
                           : "after " + std::to_string(hub.restarts) + " unexpected exits";
        return;
    case HubState::stopped:
        panel.title = "Stopped";
        panel.detail = "It exited cleanly (kiv hub stop)";
        return;
    case HubState::elsewhere:
        panel.title = hub.uptime_s ? "Up " + format_duration(*hub.uptime_s) : "Running";
        panel.detail = hub.pid ? p + dot + where_text(hub) : where_text(hub);
        return;
    case HubState::launchd_idle:
        panel.title = "Left to launchd";
        panel.detail = "com.kiv.hub is loaded";
        return;
    case HubState::error:
        panel.title = "Configuration error";
        panel.detail = "See Settings";
        return;
    }
}

} // namespace

std::string_view hub_state_word(HubState state) {
    switch (state) {
    case HubState::not_configured:
        return "not_configured";
    case HubState::off:
        return "off";
    case HubState::starting:
        return "starting";
    case HubState::up:
        return "up";
    case HubState::stopping:
        return "stopping";
    case HubState::restarting:
        return "restarting";
    case HubState::stopped:
        return "stopped";
    case HubState::elsewhere:
        return "elsewhere";
    case HubState::launchd_idle:
        return "launchd_idle";
    case HubState::error:
        return "error";
    }
    return "off";
}

std::optional<std::uint32_t> health_pid(const std::optional<json>& health) {
    if (!health || !health->is_object() || health->empty()) {
        return std::nullopt;
    }
    const json* pid = entry(*health, "pid");
    if (pid == nullptr) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> n = whole_number(*pid);
    // A plain cast would wrap 4294967296 to pid 0, so a number that does not fit counts as no pid.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*n);
}

HubView gather_hub_view(const Supervisor& s, Instant now) {
    HubView hub;
    const std::optional<std::uint32_t> hpid = health_pid(s.health);

    hub.switch_on = s.switch_on;
    // Has to precede the uptime and guard steps below, which both test `hub.state`.
    hub.state = decide_state(s, hpid);
    hub.by_app = s.process.has_value();
    hub.launchd = s.launchd_check && s.launchd_check->loaded;

    // Follows decide_state's preference: our own child first, then the hub that answers, then one
    // only sighted from outside.
    if (s.process) {
        hub.pid = s.process->pid;
    } else if (hpid) {
        hub.pid = hpid;
    } else if (s.foreign_hub.seen == ForeignHub::Seen::with_pid) {
        hub.pid = s.foreign_hub.pid;
    }

    // Other states leave the uptime empty even when an old answer still carries one. The status
    // answer is preferred over the health answer.
    if (hub.state == HubState::up || hub.state == HubState::elsewhere) {
        hub.uptime_s = number_entry(s.status, "uptime_s");
        if (!hub.uptime_s) {
            hub.uptime_s = number_entry(s.health, "uptime_s");
        }
    }

    if (s.restart_at) {
        hub.restart_in_s = seconds_rounded_up(*s.restart_at - now);
    }
    hub.restarts = s.restarts;
    hub.last_exit = s.last_exit;

    // JSON null means no crash, so crash_text can go on to `last_exit`. Any other non-object is
    // kept and shows as "unknown".
    if (const json* crash = entry(s.status, "last_crash"); crash != nullptr && !crash->is_null()) {
        hub.last_crash = *crash;
    }
    if (const json* telegram = entry(s.status, "telegram"); telegram != nullptr) {
        hub.telegram = *telegram;
    }

    // The guard belongs to the hub the user sees only when that hub is ours
    // and up, or is the one that holds the hub's lock.
    const bool trusted =
        hub.state == HubState::up || (hub.state == HubState::elsewhere && hpid && s.elsewhere &&
                                      s.elsewhere->pid == *hpid && s.elsewhere->holds_lock);
    // For a hub elsewhere, the answering pid must also be the recorded lock holder: health pid 812
    // against a holder 900 leaves the guard empty, and add_hub_texts then hides it.
    if (trusted) {
        if (const json* guard = entry(s.status, "guard"); guard != nullptr && guard->is_object()) {
            hub.guard = read_guard(*guard);
        }
    }

    if (s.resolved) {
        hub.control_url = "http://127.0.0.1:" + std::to_string(s.resolved->control_port);
        hub.hub_log = base::utf8_lossy((s.resolved->data_dir / "logs" / "kiv.log").native());
    }
    if (s.spec) {
        hub.command = command_line_text(s.spec->run);
    }

    // Only one problem is shown; a spec problem comes first, as it does in decide_state.
    if (s.spec_problem) {
        hub.problem = s.spec_problem;
    } else if (s.resolve_problem) {
        hub.problem = s.resolve_problem;
    } else if (s.problem) {
        hub.problem = s.problem;
    }
    return hub;
}

// Overwrites every text it owns, the guard's included, so calling it again on the same view gives
// the same result.
void add_hub_texts(HubView& hub) {
    hub.lines[0] = first_line(hub);
    // A problem takes Telegram's place in the menu lines; the panel still shows the Telegram text.
    // Only the lines are cut to length.
    if (hub.problem) {
        hub.lines[1] = truncate_line("Problem: " + *hub.problem);
    } else if (hub.telegram) {
        hub.lines[1] = truncate_line("Telegram: " + telegram_text(*hub.telegram));
    } else {
        hub.lines[1] = "Telegram: \u2013";
    }
    const std::string crash = crash_text(hub);
    hub.lines[2] = truncate_line("Last crash: " + crash);

    panel_title_detail(hub, hub.panel);
    hub.panel.telegram = hub.telegram ? telegram_text(*hub.telegram) : "\u2013";
    hub.panel.crash = crash;

    const bool guard_shown = hub.guard && hub.guard->state != "off";
    if (guard_shown) {
        std::string text = guard_text(*hub.guard);
        hub.panel.guard = text;
        hub.guard_menu.line = "Guard: " + text;
        hub.guard_menu.lock_now = true;
        // An absent reason equals neither word, so the camera item stays off.
        hub.guard_menu.grant_camera =
            hub.guard->reason == "camera_unavailable" || hub.guard->reason == "camera_denied";
    } else {
        hub.panel.guard.reset();
        hub.guard_menu = GuardMenu{};
    }
}

Snapshot build_snapshot(Core& core) {
    // The clock is read before any lock is taken, so time spent waiting for one does not shorten
    // the restart countdown.
    return build_snapshot(core, Clock::now());
}

// Each lock is released before the next is taken, so the parts may stem from slightly different
// moments.
Snapshot build_snapshot(Core& core, Instant now) {
    Snapshot snap;

    auto power = core.power.lock();
    snap.sleep = sleep_view(*power);
    power.unlock();

    // The hub thread needs this lock every second: copy and decide only,
    // the texts come after it is released.
    auto supervisor = core.supervisor.lock();
    snap.hub = gather_hub_view(*supervisor, now);
    supervisor.unlock();

    Settings settings = clone_settings(core);
    snap.hub.run_at_start = settings.run_hub;
    // Moves only the `hub` member out; `check_updates` can still be read afterwards.
    snap.hub.settings = std::move(settings.hub);
    snap.updates.check = settings.check_updates;
    snap.updates.release_build = core.release_build;

    auto login = core.login.lock();
    snap.login = LoginView{login->status, login->problem};
    login.unlock();

    snap.version = core.version;
    snap.files.settings = base::utf8_lossy(core.settings_path.native());
    snap.files.log = base::utf8_lossy(core.logger->path().native());
    snap.sleep_summary = sleep_summary(snap.sleep);
    add_hub_texts(snap.hub);
    return snap;
}

std::string guard_text(const GuardStatus& guard) {
    std::string label;
    if (guard.state == "off") {
        label = "off";
    } else if (guard.state == "unlocked") {
        label = "unlocked";
    } else if (guard.state == "locked") {
        label = "locked";
    } else if (guard.state == "verifying") {
        label = "checking\u2026";
    } else if (guard.state == "unavailable") {
        label = "unavailable";
    } else {
        label = "unknown state";
    }

    auto with = [&label](const std::string& detail) {
        return label + " (" + detail + ")";
    };
    // A reason outranks the enrolment and availability notes: locked with "camera_denied" gives
    // "locked (camera denied)".
    if (guard.reason) {
        std::string detail = *guard.reason;
        for (char& c : detail) {
            if (c == '_') {
                c = ' ';
            }
        }
        return with(detail);
    }
    // An unlocked guard is not marked as unenrolled; it only gets a note when checking is
    // impossible.
    if (!guard.enrolled) {
        if (guard.state == "unlocked") {
            return guard.available ? label : with("cannot check now");
        }
        return with("not enrolled");
    }
    // "unavailable" already says that no check is possible, so it gets no second note.
    if (guard.available || guard.state == "unavailable") {
        return label;
    }
    return with("cannot check now");
}

std::string telegram_text(const json& telegram) {
    if (!telegram.is_object() || telegram.empty()) {
        return "unknown";
    }
    // Only an explicit false means off; a missing or non-boolean `configured` falls through to the
    // state.
    if (const json* configured = entry(telegram, "configured");
        configured != nullptr && configured->is_boolean() && !configured->get<bool>()) {
        const std::string* reason = text_entry(telegram, "reason");
        return reason != nullptr ? "off (" + *reason + ")" : "off";
    }
    const std::string* state = text_entry(telegram, "state");
    if (state == nullptr) {
        return "unknown";
    }
    auto last_error = [&telegram]() -> std::string {
        const std::string* e = text_entry(telegram, "last_error");
        return e != nullptr ? *e : "error";
    };
    if (*state == "failed") {
        return "stopped (" + last_error() + ")";
    }
    if (*state == "polling") {
        const std::string* bot = text_entry(telegram, "bot");
        return bot != nullptr ? "polling as " + *bot : "polling";
    }
    if (*state == "retrying") {
        std::string in;
        if (const json* n = entry(telegram, "retry_in_s"); n != nullptr && n->is_number()) {
            std::uint64_t seconds = 0;
            // Fractions round up, so 2.1 shows as 3. Negative numbers show as 0, whether float or
            // whole.
            if (n->is_number_float()) {
                seconds = saturating_whole(std::ceil(n->get<double>()));
            } else if (std::optional<std::uint64_t> whole = whole_number(*n)) {
                seconds = *whole;
            }
            in = " in " + std::to_string(seconds) + " s";
        }
        return "retrying" + in + " (" + last_error() + ")";
    }
    // A state without wording of its own is shown as the hub sent it.
    return *state;
}

// The hub's own crash report outranks the exit the app recorded, and the restart count goes only
// with the latter, from 2 upwards.
std::string crash_text(const HubView& hub) {
    if (hub.last_crash) {
        const json& crash = *hub.last_crash;
        if (!crash.is_object()) {
            return "unknown";
        }
        const std::string* reason = text_entry(crash, "reason");
        std::string text = reason != nullptr ? *reason : "unknown";
        if (const json* pid = entry(crash, "pid"); pid != nullptr) {
            if (std::optional<std::uint64_t> n = whole_number(*pid)) {
                text += ", pid " + std::to_string(*n);
            }
        }
        return text;
    }
    if (hub.last_exit) {
        std::string text = hub.last_exit->reason + " (" + hub.last_exit->at + ")";
        if (hub.restarts >= 2) {
            text += dot + std::to_string(hub.restarts) + " restarts";
        }
        return text;
    }
    return "none";
}

// Shows at most two units and drops the rest: 3599 gives "59 min", 7500 "2 h 5 min", 90000 "1 d 1
// h".
std::string format_duration(double seconds) {
    const std::uint64_t s = saturating_whole(seconds);
    if (s < 60) {
        return std::to_string(s) + " s";
    }
    if (s < 3600) {
        return std::to_string(s / 60) + " min";
    }
    if (s < 86400) {
        return std::to_string(s / 3600) + " h " + std::to_string((s % 3600) / 60) + " min";
    }
    return std::to_string(s / 86400) + " d " + std::to_string((s % 86400) / 3600) + " h";
}

std::string truncate_line(std::string_view text) {
    constexpr std::size_t limit = 72;
    // Declared outside the branch because `text` may view it until the function returns.
    std::string valid;
    if (!base::is_valid_utf8(text)) {
        valid = base::utf8_lossy(text);
        text = valid;
    }
    // UTF-8 never has more scalar values than bytes, so a text of up to 72 bytes passes without
    // being counted.
    if (text.size() <= limit || base::utf8_scalar_count(text) <= limit) {
        return std::string(text);
    }
    std::string out(base::utf8_prefix(text, limit - 1));
    out += "\u2026";
    return out;
}

} // namespace kiv::core
