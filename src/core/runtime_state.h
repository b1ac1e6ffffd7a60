#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/pretty_json.h"
#include "base/result.h"

namespace kiv::core {

namespace fs = std::filesystem;

// state.json: what this run changed outside the app, so the next run can
// undo or take it over after a crash.
struct RuntimeState {
    bool lid_engaged = false;
    std::optional<std::uint32_t> hub_pid;

    bool operator==(const RuntimeState&) const = default;
};

base::Result<RuntimeState> parse_runtime_state(std::string_view bytes);

// state.json holds two small values and is a few dozen bytes; 64 KiB is
// generous and keeps a stray large file from costing anything.
inline constexpr std::uint64_t runtime_state_file_cap = 64u << 10;
base::Result<std::string> runtime_state_text(const RuntimeState& state);
base::Status write_runtime_state_file(const fs::path& path, const RuntimeState& state);

// chat.json: the folder the chat windows run from, and its interpreter.
struct ChatSettings {
    std::optional<fs::path> kiv_home;
    std::optional<fs::path> python;

    bool operator==(const ChatSettings&) const = default;
};

base::Result<ChatSettings> parse_chat_settings(std::string_view text);

// chat.json holds two paths of at most PATH_MAX (4 KiB) each, escaped at
// most sixfold in JSON; 64 KiB covers that with room to spare.
inline constexpr std::uint64_t chat_settings_file_cap = 64u << 10;
// Never fails: a missing, unreadable or invalid file has neither field.
ChatSettings read_chat_settings(const fs::path& path);
// Writes of chat.json are serialised within the process, so the file always
// ends up with the last values written.
base::Status write_chat_settings(const ChatSettings& settings, const fs::path& path);

} // namespace kiv::core
