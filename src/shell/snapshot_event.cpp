#include "shell/snapshot_event.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/locked.h"
#include "core/core.h"
#include "core/snapshot.h"
#include "core/snapshot_json.h"
#include "shell/tray_menu.h"

namespace kiv::shell {

namespace {

std::atomic<std::uint64_t> emitted{0};

} // namespace

std::uint64_t snapshots_emitted() {
    return emitted.load();
}

void emit_snapshot(platform::ui::App& app, const Services& services) {
    base::lock_check::assert_none_held("emit_snapshot");
    std::shared_ptr<core::Core> core = services.core;
    if (!core) {
        return;
    }
    core::Snapshot snapshot = core::build_snapshot(*core);
    emitted.fetch_add(1);

    std::string payload;
    payload.reserve(128);
    if (core::serialize_snapshot(snapshot, payload)) {
        (void)app.emit_latest(snapshot_event_name, std::move(payload));
    }

    // The hub thread emits every second; a tray that would show the same
    // is left alone, and the main thread is not woken for it.
    std::shared_ptr<TrayMenu> tray = services.tray;
    if (!tray || !tray->needs_refresh(tray_view(snapshot), app.menu_choices())) {
        return;
    }
    // A weak handle: a task still queued when the app ends must not keep it.
    (void)app.post([weak = app.weak_from_this(), tray, snapshot = std::move(snapshot)] {
        if (std::shared_ptr<platform::ui::App> alive = weak.lock()) {
            refresh_tray_menu(*alive, *tray, snapshot);
        }
    });
}

} // namespace kiv::shell
