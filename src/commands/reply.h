#pragma once

// How commands answer: nothing as JSON null, a record as its JSON, a
// failure as its text (a JSON string the view shows as it is).

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "core/core.h"
#include "core/snapshot.h"
#include "platform/app.h"

namespace kiv::commands {

namespace ui = platform::ui;

// The snapshot's JSON text, or the writer's error.
base::Result<std::string> snapshot_json(core::Snapshot snapshot);

// Answers a command whose result is a Snapshot or an error text.
void reply_snapshot(ui::Responder& responder, base::Result<core::Snapshot> result);

// The reply of set_run_hub: {"snapshot":<Snapshot>,"message":<text or null>}.
base::Result<std::string> run_hub_reply_json(core::Snapshot snapshot,
                                             const std::optional<std::string>& message);

// Rejects the call with the result's error when there is one; true when
// the value is there.
template <class T>
bool take(ui::Invocation& call, const base::Result<T>& result) {
    if (!result) {
        call.responder().reject(result.error());
        return false;
    }
    return true;
}

// Ends a handler, rejecting its call with the error, when `result` (a Result
// or a Status) failed.
#define KIV_TAKE(call, result) KIV_TRY_OR(result, (call).responder().reject)

// The registered Core, or the state-not-managed text naming `core`.
base::Result<std::shared_ptr<core::Core>> need_core(const ui::Invocation& call);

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
