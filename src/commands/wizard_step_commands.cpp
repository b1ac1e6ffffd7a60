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

void reply_outcome(ui::Invocation& call,
                   const base::Result<base::Result<wizard::StepOutcome>>& outcome) {
    KIV_TAKE(call, outcome);
    KIV_TAKE(call, *outcome);
    call.responder().resolve_json(wizard::serialize_step_outcome(**outcome));
}

} // namespace

void wizard_run(ui::App& app, ui::Invocation& call) {
    auto raw_spec = args::require(call, "spec");
    KIV_TAKE(call, raw_spec);
    std::vector<std::string> repeated;
    for (const ui::RepeatedMember& member : call.repeated_members()) {
        if (member.argument == "spec") {
            repeated.push_back(member.key);
        }
    }
    auto spec = wizard::parse_spec(**raw_spec, repeated);
    if (!spec) {
        call.responder().reject(args::invalid_arg(call, "spec", spec.error()).message);
        return;
    }
    auto raw_input = args::find(call, "input");
    KIV_TAKE(call, raw_input);
    std::optional<nlohmann::json> input;
    if (*raw_input != nullptr && !(*raw_input)->is_null()) {
        if (!(*raw_input)->is_object()) {
            call.responder().reject(
                args::invalid_arg(call, "input",
                                  args::invalid_type(**raw_input, "a JSON object or null"))
                    .message);
            return;
        }
        input = **raw_input;
    }
    auto lang = read_wizard_lang_arg(call);
    KIV_TAKE(call, lang);
    auto events = args::channel(call, "events");
    KIV_TAKE(call, events);
    const bool turkish = *lang == WizardLang::tr;
    auto outcome = run_blocking(app, internal_error, [&] {
        return wizard::run_wizard_step(app, *spec, input, turkish, *events);
    });
    reply_outcome(call, outcome);
}

void wizard_install(ui::App& app, ui::Invocation& call) {
    auto what = read_word_arg(call, "what", {"uv", "kiv", "upgrade"});
    KIV_TAKE(call, what);
    auto events = args::channel(call, "events");
    KIV_TAKE(call, events);
    const auto choice = static_cast<wizard::InstallWhat>(*what);
    auto outcome = run_blocking(app, internal_error,
                                [&] { return wizard::run_install(app, choice, *events); });
    reply_outcome(call, outcome);
}

} // namespace kiv::commands::handlers
