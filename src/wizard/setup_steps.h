#pragma once

// The assistant's own setup steps as the wizard page asks for them: which
// step, the values it carries, the rules those values must pass, and the
// run of the step under the app-wide running-step slot.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "wizard/step_runner.h"

namespace kiv::platform::ui {
class Channel;
} // namespace kiv::platform::ui

namespace kiv::wizard {

enum class SpecKind { install = 0, run = 1, telegram_pair = 2, spine_deploy = 3 };

struct Spec {
    SpecKind kind = SpecKind::install;
    std::vector<std::string> features; // install
    std::string target;                // run
    std::string dir;                   // spine_deploy
};

// Reads the `spec` argument; the error is the JSON reader's description
// for the argument error. `repeated` names the members the page gave more
// than once (the parsed value holds only the last): a repeated "kind" or
// member of the kind is refused, others are ignored like any extra member.
base::Result<Spec> parse_spec(const nlohmann::json& value,
                              const std::vector<std::string>& repeated = {});

// A value as it appears inside a message: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view text);

// 1 to 32 characters, a lowercase ASCII letter, then letters, digits or
// "-"; else "<quoted> is not a feature id.".
base::Status check_feature_id(std::string_view text);
// An absolute folder other than "/", at most 1024 bytes, no NUL.
base::Status check_spine_dir(std::string_view text);

struct StepArguments {
    std::vector<std::string> args; // after "--lang" and the language
    std::uint64_t limit_seconds = 0;
};

// The child's arguments and time limit, the values tested on the way.
base::Result<StepArguments> step_arguments(const Spec& spec);

inline constexpr std::size_t max_input_bytes = 65536;

// An object as compact JSON with sorted keys and one line feed; none stays
// none.
base::Result<std::optional<std::string>> prepare_input(const std::optional<nlohmann::json>& input);

// The blocking body of wizard_run.
base::Result<StepOutcome> run_wizard_step(const AppParts& parts, const Spec& spec,
                                          const std::optional<nlohmann::json>& input, bool turkish,
                                          const platform::ui::Channel& events);

} // namespace kiv::wizard
