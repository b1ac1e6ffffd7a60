#pragma once

// The argument readers the platform's generic ones do not cover: the
// optional line count of log_tail, the words of a fixed set, the hub
// settings form. Each rejects with the framework's texts, which name the
// command and the key.

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/settings.h"
#include "platform/ipc.h"

namespace kiv::commands {

namespace ui = platform::ui;

inline constexpr std::size_t log_tail_default_lines = 40;
inline constexpr std::size_t log_tail_max_lines = 500;

// `lines`: absent or null gives 40; a whole number n >= 0 gives min(n, 500).
base::Result<std::size_t> read_lines_arg(const ui::Invocation& call);

// `mode`: "normal", "keep_awake_on_ac" or "keep_awake_lid_closed".
base::Result<core::SleepMode> read_sleep_mode_arg(const ui::Invocation& call);

enum class WizardLang { en, tr };
// `lang`: "en" or "tr".
base::Result<WizardLang> read_wizard_lang_arg(const ui::Invocation& call);

// A required text that must be one of `words`; its index in the list.
base::Result<std::size_t> read_word_arg(const ui::Invocation& call, std::string_view key,
                                        std::initializer_list<std::string_view> words);

// `hub` of save_hub_settings, with the command's own rules: the paths and
// `path` take a string (kept as it is, also empty) or null; `port` null or
// a whole number 0 to 65535; `env` an object of strings (null is wrong,
// absent is empty); other keys are ignored.
base::Result<core::HubSettings> read_hub_settings_arg(const ui::Invocation& call);

} // namespace kiv::commands
