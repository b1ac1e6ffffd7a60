/*
 * Turns a Snapshot into compact JSON by appending text straight to the caller's string, without
 * building a JSON tree first. A value helper writes one complete value, while the function that
 * writes the enclosing object places the commas and braces, so fields come out in the order of the
 * code. A missing optional becomes null and its key stays. Paths are the one thing that can fail:
 * the failure climbs from the hub settings through the hub to serialize_snapshot, which cuts the
 * string back to its former length.
 */
#include "core/snapshot_json.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace kiv::core {

namespace {

// The JSON writer's refusal of a path that is not UTF-8; the same text as
// the app's file writer gives.
constexpr const char* invalid_path_error = "path contains invalid UNICODE characters";

template <class N>
void append_number(std::string& out, N value) {
    // Room for any 64-bit integer: the longest, -9223372036854775808, takes 20 characters. For
    // such values to_chars cannot fail, so its error code is not looked at.
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    // to_chars writes no terminating zero; the pointer it returns marks where the text stops.
    out.append(buf, result.ptr);
}

void append_bool(std::string& out, bool value) {
    out.append(value ? "true" : "false");
}

// Keys are the record's own ASCII names and need no escaping.
void append_key(std::string& out, std::string_view key) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_json_string(out, *text);
    } else {
        out.append("null");
    }
}

template <class N>
void append_optional_number(std::string& out, const std::optional<N>& value) {
    if (value) {
        append_number(out, *value);
    } else {
        out.append("null");
    }
}

// `text` is valid UTF-8.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Stretches that need no escape are copied in one piece. For a"b the quote at i = 1 copies the
    // a, sets run to 2 and writes its escape; the copy after the loop adds the b.
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        // As a signed char, the bytes of a non-ASCII character would be negative, fall below 0x20
        // and be escaped one by one, which would destroy the character.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\r':
            out.append("\\r");
            break;
        default: {
            const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
            out.append(esc, sizeof esc);
        }
        }
    }
    // When the last byte was escaped, run equals text.size(); substr accepts that position and
    // gives an empty view.
    out.append(text.substr(run));
    out.push_back('"');
}

// Refuses invalid UTF-8 where append_json_string replaces it, since a path with replaced bytes
// would name another file. On failure nothing is appended for the path, but its key is already
// there, so the text written so far has to be discarded.
base::Status append_optional_path(std::string& out, const std::optional<fs::path>& path) {
    if (!path) {
        out.append("null");
        return {};
    }
    if (!base::is_valid_utf8(path->native())) {
        return base::fail(invalid_path_error);
    }
    append_quoted(out, path->native());
    return {};
}

void append_last_exit(std::string& out, const std::optional<LastExit>& last_exit) {
    if (!last_exit) {
        out.append("null");
        return;
    }
    out.push_back('{');
    append_key(out, "at");
    append_json_string(out, last_exit->at);
    out.push_back(',');
    append_key(out, "pid");
    append_number(out, last_exit->pid);
    out.push_back(',');
    append_key(out, "reason");
    append_json_string(out, last_exit->reason);
    out.push_back('}');
}

// An absent value and a stored JSON null both come out as null and cannot be told apart in the
// output.
void append_optional_value(std::string& out, const std::optional<nlohmann::json>& value) {
    if (value) {
        append_json_value(out, *value);
    } else {
        out.append("null");
    }
}

void append_guard(std::string& out, const std::optional<GuardStatus>& guard) {
    if (!guard) {
        out.append("null");
        return;
    }
    out.push_back('{');
    append_key(out, "state");
    append_json_string(out, guard->state);
    out.push_back(',');
    append_key(out, "enrolled");
    append_bool(out, guard->enrolled);
    out.push_back(',');
    append_key(out, "available");
    append_bool(out, guard->available);
    out.push_back(',');
    append_key(out, "reason");
    append_optional_string(out, guard->reason);
    out.push_back('}');
}

void append_panel(std::string& out, const HubPanel& panel) {
    out.push_back('{');
    append_key(out, "title");
    append_json_string(out, panel.title);
    out.push_back(',');
    append_key(out, "detail");
    append_json_string(out, panel.detail);
    out.push_back(',');
    append_key(out, "telegram");
    append_json_string(out, panel.telegram);
    out.push_back(',');
    append_key(out, "crash");
    append_json_string(out, panel.crash);
    out.push_back(',');
    append_key(out, "guard");
    append_optional_string(out, panel.guard);
    out.push_back('}');
}

void append_guard_menu(std::string& out, const GuardMenu& menu) {
    out.push_back('{');
    append_key(out, "line");
    append_optional_string(out, menu.line);
    out.push_back(',');
    append_key(out, "lock_now");
    append_bool(out, menu.lock_now);
    out.push_back(',');
    append_key(out, "grant_camera");
    append_bool(out, menu.grant_camera);
    out.push_back('}');
}

// Stops at the first path that fails and leaves a half-written object in the string. Only
// serialize_snapshot takes it back, so another caller would have to remember the former length
// itself.
base::Status append_hub_settings(std::string& out, const HubSettings& hub) {
    out.push_back('{');
    append_key(out, "python");
    if (base::Status st = append_optional_path(out, hub.python); !st) {
        return st;
    }
    out.push_back(',');
    append_key(out, "kiv_home");
    if (base::Status st = append_optional_path(out, hub.kiv_home); !st) {
        return st;
    }
    out.push_back(',');
    append_key(out, "data_dir");
    if (base::Status st = append_optional_path(out, hub.data_dir); !st) {
        return st;
    }
    out.push_back(',');
    append_key(out, "port");
    append_optional_number(out, hub.port);
    out.push_back(',');
    append_key(out, "path");
    append_optional_string(out, hub.path);
    out.push_back(',');
    append_key(out, "env");
    out.push_back('{');
    // A comma goes before each entry but the first, so an empty map gives {} with no stray comma.
    bool first = true;
    for (const auto& [name, value] : hub.env) { // std::map: ascending byte order
        if (!first) {
            out.push_back(',');
        }
        first = false;
        // Variable names are data, so unlike the fixed keys they go through escaping.
        append_json_string(out, name);
        out.push_back(':');
        append_json_string(out, value);
    }
    out.append("}}");
    return {};
}

base::Status append_hub(std::string& out, const HubView& hub) {
    out.push_back('{');
    append_key(out, "switch_on");
    append_bool(out, hub.switch_on);
    out.push_back(',');
    append_key(out, "state");
    // append_quoted does not check its text, so hub_state_word has to return valid UTF-8. The same
    // holds for the words of the sleep and login views.
    append_quoted(out, hub_state_word(hub.state));
    out.push_back(',');
    append_key(out, "pid");
    append_optional_number(out, hub.pid);
    out.push_back(',');
    append_key(out, "by_app");
    append_bool(out, hub.by_app);
    out.push_back(',');
    append_key(out, "launchd");
    append_bool(out, hub.launchd);
    out.push_back(',');
    append_key(out, "uptime_s");
    // A double needs the rules of append_json_double, which append_optional_number does not apply;
    // an uptime that is present but not finite is null too.
    if (hub.uptime_s) {
        append_json_double(out, *hub.uptime_s);
    } else {
        out.append("null");
    }
    out.push_back(',');
    append_key(out, "restart_in_s");
    append_optional_number(out, hub.restart_in_s);
    out.push_back(',');
    append_key(out, "restarts");
    append_number(out, hub.restarts);
    out.push_back(',');
    append_key(out, "last_exit");
    append_last_exit(out, hub.last_exit);
    out.push_back(',');
    append_key(out, "last_crash");
    append_optional_value(out, hub.last_crash);
    out.push_back(',');
    append_key(out, "telegram");
    append_optional_value(out, hub.telegram);
    out.push_back(',');
    append_key(out, "guard");
    append_guard(out, hub.guard);
    out.push_back(',');
    append_key(out, "control_url");
    append_optional_string(out, hub.control_url);
    out.push_back(',');
    append_key(out, "hub_log");
    append_optional_string(out, hub.hub_log);
    out.push_back(',');
    append_key(out, "command");
    append_optional_string(out, hub.command);
    out.push_back(',');
    append_key(out, "problem");
    append_optional_string(out, hub.problem);
    out.push_back(',');
    append_key(out, "lines");
    out.push_back('[');
    // The array has three entries even when their texts are empty, so a reader can go by position.
    // The count is fixed here and has to match HubView::lines.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        append_json_string(out, hub.lines[i]);
    }
    out.push_back(']');
    out.push_back(',');
    append_key(out, "panel");
    append_panel(out, hub.panel);
    out.push_back(',');
    append_key(out, "guard_menu");
    append_guard_menu(out, hub.guard_menu);
    out.push_back(',');
    append_key(out, "run_at_start");
    append_bool(out, hub.run_at_start);
    out.push_back(',');
    append_key(out, "settings");
    if (base::Status st = append_hub_settings(out, hub.settings); !st) {
        return st;
    }
    out.push_back('}');
    return {};
}

void append_sleep(std::string& out, const SleepView& sleep) {
    out.push_back('{');
    append_key(out, "wanted");
    append_quoted(out, sleep_mode_word(sleep.wanted));
    out.push_back(',');
    append_key(out, "effective");
    append_quoted(out, sleep_mode_word(sleep.effective));
    out.push_back(',');
    append_key(out, "lid_available");
    append_bool(out, sleep.lid_available);
    out.push_back(',');
    append_key(out, "disabled_elsewhere");
    append_bool(out, sleep.disabled_elsewhere);
    out.push_back(',');
    append_key(out, "problem");
    append_optional_string(out, sleep.problem);
    out.push_back('}');
}

void append_login(std::string& out, const LoginView& login) {
    out.push_back('{');
    append_key(out, "status");
    append_quoted(out, login_status_word(login.status));
    out.push_back(',');
    append_key(out, "problem");
    append_optional_string(out, login.problem);
    out.push_back('}');
}

} // namespace

// Checks first, so that valid text is escaped without an extra copy and only invalid text pays for
// the one utf8_lossy makes. Either way append_quoted gets the valid UTF-8 it needs.
void append_json_string(std::string& out, std::string_view text) {
    if (base::is_valid_utf8(text)) {
        append_quoted(out, text);
    } else {
        append_quoted(out, base::utf8_lossy(text));
    }
}

void append_json_double(std::string& out, double value) {
    // JSON has no notation for infinity or NaN; to_chars would write inf or nan and spoil the
    // document.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308.
    char buf[32];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view digits(buf, static_cast<std::size_t>(result.ptr - buf));
    out.append(digits);
    // 3.0 comes out of to_chars as 3 and gets its .0 back, which keeps it apart from an integer.
    // 0.5 has a point and 100000.0 comes out as 1e+05, so both stay as they are.
    if (digits.find_first_of(".e") == std::string_view::npos) {
        out.append(".0");
    }
}

// Arrays and objects are written by recursion, so the call depth grows with the nesting of the
// value.
void append_json_value(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
        out.append("null");
        return;
    case Type::boolean:
        append_bool(out, value.get<bool>());
        return;
    case Type::number_integer:
        append_number(out, value.get<std::int64_t>());
        return;
    // Kept apart from the signed case because a value above 9223372036854775807 does not fit
    // std::int64_t.
    case Type::number_unsigned:
        append_number(out, value.get<std::uint64_t>());
        return;
    case Type::number_float:
        append_json_double(out, value.get<double>());
        return;
    case Type::string:
        append_json_string(out, value.get_ref<const std::string&>());
        return;
    case Type::array: {
        out.push_back('[');
        bool first = true;
        for (const nlohmann::json& item : value) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            append_json_value(out, item);
        }
        out.push_back(']');
        return;
    }
    case Type::object: {
        // nlohmann::json keeps its members in a std::map: ascending byte
        // order, whatever order the hub sent them in.
        out.push_back('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            append_json_string(out, it.key());
            out.push_back(':');
            append_json_value(out, it.value());
        }
        out.push_back('}');
        return;
    }
    // JSON has no byte strings, so null keeps the place of the value.
    case Type::binary:
        out.append("null");
        return;
    }
}

// Appends without clearing the string first, which lets serialize_snapshot embed the same object
// that this gives on its own.
void serialize_updates(const UpdatesView& updates, std::string& out) {
    out.push_back('{');
    append_key(out, "check");
    append_bool(out, updates.check);
    out.push_back(',');
    append_key(out, "release_build");
    append_bool(out, updates.release_build);
    out.push_back('}');
}

void serialize_files(const FilesView& files, std::string& out) {
    out.push_back('{');
    append_key(out, "settings");
    append_json_string(out, files.settings);
    out.push_back(',');
    append_key(out, "log");
    append_json_string(out, files.log);
    out.push_back('}');
}

base::Status serialize_snapshot(const Snapshot& snapshot, std::string& out) {
    // The string may already hold text of the caller's, so a failure returns to this length and
    // not to empty.
    const std::size_t start = out.size();
    out.push_back('{');
    append_key(out, "version");
    append_json_string(out, snapshot.version);
    out.push_back(',');
    append_key(out, "hub");
    // The only step that can fail. Cutting back drops the objects left open by the functions below
    // it.
    if (base::Status st = append_hub(out, snapshot.hub); !st) {
        out.resize(start);
        return st;
    }
    out.push_back(',');
    append_key(out, "sleep");
    append_sleep(out, snapshot.sleep);
    out.push_back(',');
    append_key(out, "sleep_summary");
    append_json_string(out, snapshot.sleep_summary);
    out.push_back(',');
    append_key(out, "login");
    append_login(out, snapshot.login);
    out.push_back(',');
    append_key(out, "updates");
    serialize_updates(snapshot.updates, out);
    out.push_back(',');
    append_key(out, "files");
    serialize_files(snapshot.files, out);
    out.push_back('}');
    return {};
}

} // namespace kiv::core
