// The hub's /status answer on its way to the views: read as the supervisor
// reads it, turned into the snapshot's hub values and texts, and written as
// the snapshot event's JSON. The first byte picks the supervisor's
// situation (own hub up, a hub elsewhere, restarting, stopping) and whether
// /health answered with the same document.

#include <chrono>

#include "base/utf8.h"
#include "core/snapshot.h"
#include "core/snapshot_json.h"
#include "fuzz_check.h"
#include "hub/http_client.h"

namespace {

using namespace kiv::core;
using namespace std::chrono_literals;

constexpr std::uint32_t hub_pid = 4242;

void require_line(const std::string& text) {
    KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(text));
    KIV_FUZZ_REQUIRE(kiv::base::utf8_scalar_count(text) <= 72);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string_view answer = kiv::fuzz::as_text(data + 1, size - 1);
    const Instant now = Instant{} + 10h;

    Supervisor s;
    s.switch_on = true;
    s.status = kiv::hub::read_json_answer(answer);
    if (flags & 1) {
        s.health = s.status;
    } else {
        s.health = nlohmann::json{{"ok", true}, {"pid", hub_pid}, {"uptime_s", 75.5}};
    }
    switch ((flags >> 1) & 3) {
    case 0: {
        HubProcess p;
        p.pid = hub_pid;
        p.started_at = now - 1h;
        s.process = p;
        break;
    }
    case 1:
        s.foreign_hub = ForeignHub{ForeignHub::Seen::with_pid, hub_pid};
        s.elsewhere = Elsewhere{hub_pid, true};
        break;
    case 2:
        s.health.reset();
        s.restart_at = now + 3s;
        s.last_exit = LastExit{"2024-05-01 10:00:00", "exit code 1", hub_pid};
        break;
    default: {
        HubProcess p;
        p.pid = hub_pid;
        p.stop_requested_at = now - 1s;
        s.process = p;
        break;
    }
    }
    if (flags & 8) {
        s.launchd_check = LaunchdCheck{now, true};
    }
    s.restarts = flags >> 4;

    Snapshot snap;
    snap.version = "0.5.0";
    snap.hub = gather_hub_view(s, now);
    add_hub_texts(snap.hub);
    for (const std::string& line : snap.hub.lines) {
        require_line(line);
    }
    if (snap.hub.guard_menu.line) {
        KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(*snap.hub.guard_menu.line));
    }
    KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(snap.hub.panel.telegram));
    KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(snap.hub.panel.crash));

    std::string out;
    KIV_FUZZ_REQUIRE(serialize_snapshot(snap, out).ok());
    KIV_FUZZ_REQUIRE(!nlohmann::json::parse(out, nullptr, false).is_discarded());
    return 0;
}
