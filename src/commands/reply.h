#pragma once

// How commands answer: a handler returns its Reply or the failure's text,
// and the dispatcher answers the call with it. Nothing is JSON null, a
// record is its JSON, a failure is its text (a JSON string the view shows
// as it is).

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "core/core.h"
#include "core/snapshot.h"
#include "platform/app.h"
#include "platform/ipc_args.h"
#include "shell/services.h"

namespace kiv::commands {

namespace ui = platform::ui;

// A command's answer: one JSON value. `rejection` answers it as the call's
// rejection instead (the one command that rejects with an object);
// `carries_snapshot` tells that the value holds the whole snapshot.
struct Reply {
    std::string json = "null";
    bool rejection = false;
    bool carries_snapshot = false;
};

// JSON null.
inline Reply nothing() {
    return {};
}
// `json_text` must be one JSON value.
inline Reply json_reply(std::string json_text) {
    return Reply{std::move(json_text)};
}
// A JSON value that holds the whole snapshot: the page then gets the next
// snapshot event even when equal to the last, so a reply that reached it
// after a newer event never leaves it on the older state.
inline Reply snapshot_carrying_reply(std::string json_text) {
    return Reply{std::move(json_text), false, true};
}
Reply value_reply(const nlohmann::json& value);
Reply json_rejection(std::string json_text);

// What a handler returns.
using Answer = base::Result<Reply>;

// Answers the call with `answer`, unless it has been answered already.
void answer_call(ui::Invocation& call, Answer answer);

// The snapshot's JSON text, or the writer's error.
base::Result<std::string> snapshot_json(core::Snapshot snapshot);

// The answer of a command whose result is a Snapshot or an error text.
Answer snapshot_reply(base::Result<core::Snapshot> result);

// The reply of set_run_hub: {"snapshot":<Snapshot>,"message":<text or null>}.
base::Result<std::string> run_hub_reply_json(core::Snapshot snapshot,
                                             const std::optional<std::string>& message);

// The part of the app the command needs, or the state-not-managed text
// naming `key` when the app was built without it.
template <class T>
base::Result<std::shared_ptr<T>> need_part(const std::shared_ptr<T>& part,
                                           const ui::Invocation& call, std::string_view key) {
    if (!part) {
        return ui::args::state_not_managed(call, key);
    }
    return part;
}

// The app's Core, or the state-not-managed text naming `core`.
base::Result<std::shared_ptr<core::Core>> need_core(const shell::Services& services,
                                                    const ui::Invocation& call);

// Runs `part` on the blocking pool and waits for it. A part that failed
// (threw) or was cancelled gives `prefix` followed by the runtime's words.
template <class F>
auto run_blocking(ui::App& app, const std::string& prefix, F part)
    -> base::Result<std::invoke_result_t<F&>> {
    auto outcome = app.runtime().spawn_blocking(std::move(part)).wait();
    if (!outcome) {
        return base::fail(prefix + outcome.error());
    }
    return outcome;
}

} // namespace kiv::commands
