/*
 * Turns a handler's outcome into the one response its call gets. Handlers build a Reply through
 * the helpers here; answer_call then picks the responder method that fits its flags. A snapshot
 * that cannot be serialized becomes a failure, which KIV_TRY hands back before any reply is built.
 */
#include "commands/reply.h"

#include "core/snapshot_json.h"
#include "platform/ipc_args.h"
#include "shell/snapshot_event.h"

namespace kiv::commands {

Reply value_reply(const nlohmann::json& value) {
    return Reply{ui::json_text(value)};
}

Reply json_rejection(std::string json_text) {
    return Reply{std::move(json_text), true};
}

// A call answered earlier is left alone, and the new answer is dropped. The rejection flag is
// tested before carries_snapshot, so it wins if both are set.
void answer_call(ui::Invocation& call, Answer answer) {
    ui::Responder& responder = call.responder();
    if (responder.answered()) {
        return;
    }
    if (!answer) {
        responder.reject(answer.error());
    } else if (answer->rejection) {
        responder.reject_json(std::move(answer->json));
    } else if (answer->carries_snapshot) {
        responder.resolve_state(std::move(answer->json), shell::snapshot_event_name);
    } else {
        responder.resolve_json(std::move(answer->json));
    }
}

base::Result<std::string> snapshot_json(core::Snapshot snapshot) {
    std::string out;
    out.reserve(2048);
    KIV_TRY(core::serialize_snapshot(snapshot, out));
    return out;
}

Answer snapshot_reply(base::Result<core::Snapshot> result) {
    KIV_TRY(result);
    KIV_TRY_LET(json, snapshot_json(std::move(*result)));
    return snapshot_carrying_reply(std::move(*json));
}

base::Result<std::string> run_hub_reply_json(core::Snapshot snapshot,
                                             const std::optional<std::string>& message) {
    KIV_TRY_LET(json, snapshot_json(std::move(snapshot)));
    std::string out = "{\"snapshot\":";
    out += *json;
    out += ",\"message\":";
    if (message) {
        // The message is free text, so it is escaped as a JSON string; the snapshot is JSON
        // already and goes in as it is.
        core::append_json_string(out, *message);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

base::Result<std::shared_ptr<core::Core>> need_core(const shell::Services& services,
                                                    const ui::Invocation& call) {
    return need_part(services.core, call, "core");
}

} // namespace kiv::commands
