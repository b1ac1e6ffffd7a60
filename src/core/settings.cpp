/*
 * Converts the app's settings between structs and JSON and saves them to a file. Parsing goes down
 * from the document to the hub object and its environment map; each struct starts from its
 * defaults, and an error at a lower level is passed up and fails the whole parse. Writing builds
 * the same tree in an ordered object. The member names in the parsers and writers must match, or a
 * saved value would not be read back.
 */
#include "core/settings.h"

#include <mutex>

#include "platform/posix/files.h"

namespace kiv::core {

namespace json = base::json;
using base::fail;
using base::Status;

// These words are what the settings file holds, so they must equal the ones parse_sleep_mode
// accepts. The return after the switch covers a value outside the enumerators.
std::string_view sleep_mode_word(SleepMode mode) {
    switch (mode) {
    case SleepMode::normal:
        return "normal";
    case SleepMode::keep_awake_on_ac:
        return "keep_awake_on_ac";
    case SleepMode::keep_awake_lid_closed:
        return "keep_awake_lid_closed";
    }
    return "normal";
}

std::string_view sleep_mode_title(SleepMode mode) {
    switch (mode) {
    case SleepMode::normal:
        return "Normal";
    case SleepMode::keep_awake_on_ac:
        return "Keep awake";
    case SleepMode::keep_awake_lid_closed:
        return "Keep awake with the lid closed";
    }
    return "Normal";
}

// The index of the word is cast straight to SleepMode, so the list must stand in the order of the
// enum's values. A reordered list would load one mode as another without an error.
base::Result<SleepMode> parse_sleep_mode(const json::Value& value) {
    KIV_TRY_LET(index,
                json::as_enum(value, {"normal", "keep_awake_on_ac", "keep_awake_lid_closed"}));
    return static_cast<SleepMode>(*index);
}

namespace {

// Null means unset, while an empty string gives a path that is set but empty.
Status optional_path(const json::Value& v, std::optional<fs::path>& out) {
    if (v.kind == json::Value::Kind::null) {
        out.reset();
        return {};
    }
    KIV_TRY_LET(s, json::as_string(v));
    out = fs::path(*s);
    return {};
}

Status parse_env(const json::Value& v, std::map<std::string, std::string>& out) {
    if (v.kind != json::Value::Kind::object) {
        return json::invalid_type(v, "a map");
    }
    // The new map replaces the old entries and is not merged with them. When a value is not a
    // string, out is left partly filled, but parse_hub_settings then returns the error and drops
    // the struct.
    out.clear();
    for (const json::Member& m : v.members) {
        KIV_TRY_LET(s, json::as_string(m.value));
        out[m.key] = *s; // a repeated name keeps its last value
    }
    return {};
}

} // namespace

base::Result<HubSettings> parse_hub_settings(const json::Value& value) {
    HubSettings hub;
    Status st = json::for_each_member(
        value, "struct HubSettings", {"python", "kiv_home", "data_dir", "port", "path", "env"},
        [&](const json::Member& m) -> Status {
            if (m.key == "python") {
                return optional_path(m.value, hub.python);
            }
            if (m.key == "kiv_home") {
                return optional_path(m.value, hub.kiv_home);
            }
            if (m.key == "data_dir") {
                return optional_path(m.value, hub.data_dir);
            }
            if (m.key == "port") {
                if (m.value.kind == json::Value::Kind::null) {
                    hub.port.reset();
                    return {};
                }
                // The limit makes the cast below exact: 65536 is an error and does not wrap to 0.
                // Port 0 passes.
                KIV_TRY_LET(n, json::as_unsigned(m.value, 65535, "u16"));
                hub.port = static_cast<std::uint16_t>(*n);
                return {};
            }
            if (m.key == "path") {
                if (m.value.kind == json::Value::Kind::null) {
                    hub.path.reset();
                    return {};
                }
                KIV_TRY_LET(s, json::as_string(m.value));
                hub.path = *s;
                return {};
            }
            // Only env is left at this point. Unlike the other members it can't be null, because
            // parse_env takes nothing but an object.
            return parse_env(m.value, hub.env);
        });
    KIV_TRY(st);
    return hub;
}

base::Result<Settings> parse_settings(std::string_view bytes) {
    KIV_TRY_LET(doc, json::parse(bytes));
    Settings s;
    Status st = json::for_each_member(
        *doc, "struct Settings", {"sleep_mode", "run_hub", "hub", "check_updates"},
        [&](const json::Member& m) -> Status {
            if (m.key == "sleep_mode") {
                KIV_TRY_LET(mode, parse_sleep_mode(m.value));
                s.sleep_mode = *mode;
                return {};
            }
            if (m.key == "run_hub" || m.key == "check_updates") {
                KIV_TRY_LET(b, json::as_bool(m.value));
                (m.key == "run_hub" ? s.run_hub : s.check_updates) = *b;
                return {};
            }
            // The hub is parsed into a struct of its own, so members absent from the file keep
            // their defaults.
            KIV_TRY_LET(hub, parse_hub_settings(m.value));
            s.hub = std::move(*hub);
            return {};
        });
    KIV_TRY(st);
    return s;
}

// An unset path is written as null, which optional_path reads back as unset.
base::OrderedJson optional_path_json(const std::optional<fs::path>& p) {
    if (!p) {
        return nullptr;
    }
    return p->string();
}

base::OrderedJson hub_settings_json(const HubSettings& hub) {
    base::OrderedJson j = base::OrderedJson::object();
    j["python"] = optional_path_json(hub.python);
    j["kiv_home"] = optional_path_json(hub.kiv_home);
    j["data_dir"] = optional_path_json(hub.data_dir);
    j["port"] = hub.port ? base::OrderedJson(*hub.port) : base::OrderedJson(nullptr);
    j["path"] = hub.path ? base::OrderedJson(*hub.path) : base::OrderedJson(nullptr);
    // Made as an object from the start, so an empty map is written as {} and not as null, which
    // parse_env would refuse.
    base::OrderedJson env = base::OrderedJson::object();
    for (const auto& [k, v] : hub.env) {
        env[k] = v;
    }
    j["env"] = std::move(env);
    return j;
}

base::OrderedJson settings_json(const Settings& s) {
    base::OrderedJson j = base::OrderedJson::object();
    j["sleep_mode"] = std::string(sleep_mode_word(s.sleep_mode));
    j["run_hub"] = s.run_hub;
    j["hub"] = hub_settings_json(s.hub);
    j["check_updates"] = s.check_updates;
    return j;
}

base::Result<std::string> settings_file_text(const Settings& settings) {
    return base::pretty_json(settings_json(settings));
}

// Returns before the file is touched if the text can't be made.
Status write_settings_file(const fs::path& path, const Settings& settings) {
    KIV_TRY_LET(text, settings_file_text(settings));
    // Each save makes its temporary file afresh; two at once would trip
    // over each other's.
    static std::mutex settings_file_mutex;
    std::lock_guard lock(settings_file_mutex);
    // Mode 0600 lets only the owner read or write the file, which may carry the hub's environment
    // values.
    return platform::posix::write_file_atomically(path, *text, 0600);
}

// Only joins the path and does not look whether the file exists. bundle_id must be a plain folder
// name, since joining an absolute path would discard app_support_dir.
fs::path foreign_settings_path(const fs::path& app_support_dir, std::string_view bundle_id) {
    return app_support_dir / std::string(bundle_id) / "settings.json";
}

} // namespace kiv::core
