#include "commands/reply.h"

#include "core/snapshot_json.h"
#include "platform/ipc_args.h"

namespace kiv::commands {

base::Result<std::string> snapshot_json(core::Snapshot snapshot) {
    std::string out;
    out.reserve(2048);
    KIV_TRY(core::serialize_snapshot(snapshot, out));
    return out;
}

void reply_snapshot(ui::Responder& responder, base::Result<core::Snapshot> result) {
    if (!result) {
        responder.reject(result.error());
        return;
    }
    auto json = snapshot_json(std::move(*result));
    if (!json) {
        responder.reject(json.error());
        return;
    }
    responder.resolve_json(std::move(*json));
}

base::Result<std::string> run_hub_reply_json(core::Snapshot snapshot,
                                             const std::optional<std::string>& message) {
    auto json = snapshot_json(std::move(snapshot));
    if (!json) {
        return json;
    }
    std::string out = "{\"snapshot\":";
    out += *json;
    out += ",\"message\":";
    if (message) {
        core::append_json_string(out, *message);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

base::Result<std::shared_ptr<core::Core>> need_core(const ui::Invocation& call) {
    return ui::args::state<core::Core>(call, "core");
}

} // namespace kiv::commands
