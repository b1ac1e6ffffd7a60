#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/pretty_json.h"
#include "base/result.h"
#include "base/strict_json.h"

namespace kiv::core {

namespace fs = std::filesystem;

enum class SleepMode { normal, keep_awake_on_ac, keep_awake_lid_closed };

std::string_view sleep_mode_word(SleepMode mode);
// The title used in the log and the tray menu ("Keep awake" ...).
std::string_view sleep_mode_title(SleepMode mode);
// Accepts exactly the three words; anything else is the reader's
// unknown-value error.
base::Result<SleepMode> parse_sleep_mode(const base::json::Value& value);

struct HubSettings {
    std::optional<fs::path> python;
    std::optional<fs::path> kiv_home;
    std::optional<fs::path> data_dir;
    std::optional<std::uint16_t> port;
    std::optional<std::string> path;
    std::map<std::string, std::string> env; // std::string compares byte-wise

    bool operator==(const HubSettings&) const = default;
};

struct Settings {
    SleepMode sleep_mode = SleepMode::keep_awake_on_ac;
    bool run_hub = false;
    HubSettings hub;
    bool check_updates = true;

    bool operator==(const Settings&) const = default;
};

base::Result<Settings> parse_settings(std::string_view bytes);

// The most settings.json may hold. Its bulk is the hub's environment, which
// Linux caps at about 2 MiB per process (arguments included); twice that
// leaves room for JSON escaping, and anything longer could not start the
// hub anyway.
inline constexpr std::uint64_t settings_file_cap = 4u << 20;
// Reads a `hub` object with the file's rules (also used by the hub
// settings command).
base::Result<HubSettings> parse_hub_settings(const base::json::Value& value);

base::OrderedJson settings_json(const Settings& settings);
base::OrderedJson hub_settings_json(const HubSettings& hub);
base::Result<std::string> settings_file_text(const Settings& settings);

// settings.json carries the hub's environment, which may hold secrets, so it
// is written for the owner only.
base::Status write_settings_file(const fs::path& path, const Settings& settings);

// The settings file of another app of ours, under the platform's folder for
// application data (~/Library/Application Support on macOS).
fs::path foreign_settings_path(const fs::path& app_support_dir, std::string_view bundle_id);

// A path as JSON text (the bytes as they are; a writer refuses invalid UTF-8).
base::OrderedJson optional_path_json(const std::optional<fs::path>& p);

} // namespace kiv::core
