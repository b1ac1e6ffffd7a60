// The setup wizard's streamed steps: its setup runs and its installations.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/chats.h"
#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "commands/handlers.h"
#include "commands/reply.h"
#include "commands/session_args.h"
#include "platform/ipc_args.h"
#include "wizard/install.h"
#include "wizard/setup_steps.h"

namespace kiv::commands::handlers {

namespace args = ui::args;

namespace {

// The outer result says whether the blocking run itself worked, the inner one whether the step
// did. Either error becomes the answer, and only a step that passed both is serialised.
Answer outcome_reply(base::Result<base::Result<wizard::StepOutcome>> outcome) {
    KIV_TRY(outcome);
    KIV_TRY(*outcome);
    return json_reply(wizard::serialize_step_outcome(**outcome));
}

} // namespace

Answer wizard_run(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(raw_spec, args::require(call, "spec"));
    std::vector<std::string> repeated;
    // A parsed JSON object holds one value per key, so the parsed spec cannot show duplicates. The
    // repeated keys are collected separately, for this argument only, and handed to parse_spec.
    for (const ui::RepeatedMember& member : call.repeated_members()) {
        if (member.argument == "spec") {
            repeated.push_back(member.key);
        }
    }
    auto spec = wizard::parse_spec(**raw_spec, repeated);
    if (!spec) {
        return args::invalid_arg(call, "spec", spec.error());
    }
    KIV_TRY_LET(raw_input, args::find(call, "input"));
    std::optional<nlohmann::json> input;
    // A missing input and an explicit null both leave the optional empty, while {} counts as
    // given. Text, numbers and arrays are rejected.
    if (*raw_input != nullptr && !(*raw_input)->is_null()) {
        if (!(*raw_input)->is_object()) {
            return args::invalid_arg(call, "input",
                                     args::invalid_type(**raw_input, "a JSON object or null"));
        }
        input = **raw_input;
    }
    KIV_TRY_LET(lang, read_wizard_lang_arg(call));
    KIV_TRY_LET(events, args::channel(call, "events"));
    const bool turkish = *lang == WizardLang::tr;
    const wizard::AppParts parts{services.core, services.wizard};
    // The lambda refers to this function's locals, so they must stay in place until run_blocking
    // has its result.
    return outcome_reply(run_blocking(app, internal_error, [&] {
        return wizard::run_wizard_step(parts, *spec, input, turkish, *events);
    }));
}

Answer wizard_install(ui::App& app, const shell::Services& services, ui::Invocation& call) {
    KIV_TRY_LET(what, read_word_arg(call, "what", {"uv", "kiv", "upgrade"}));
    KIV_TRY_LET(events, args::channel(call, "events"));
    // The number for the chosen word is cast without a check, so the word list above must stay in
    // step with the enumerators of InstallWhat.
    const auto choice = static_cast<wizard::InstallWhat>(*what);
    const wizard::AppParts parts{services.core, services.wizard};
    return outcome_reply(run_blocking(app, internal_error,
                                      [&] { return wizard::run_install(parts, choice, *events); }));
}

} // namespace kiv::commands::handlers
