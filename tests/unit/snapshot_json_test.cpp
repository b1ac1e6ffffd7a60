/*
 * Pins the exact JSON text that a Snapshot turns into. The widest test fills a Core by hand, takes
 * it through build_snapshot and serialize_snapshot and compares the result with a full golden
 * document; the narrower ones call the string, double and value writers directly or serialize a
 * Snapshot they made themselves. The writers append to a buffer owned by the caller, so a test
 * starts from an empty string, or from a prefix where a failure must leave it untouched. A fixed
 * instant replaces the clock, which keeps time-based fields repeatable.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "core/snapshot_json.h"
#include "core_fixture.h"

using namespace kiv::core;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const Instant now = Instant{} + 1000s;

// A Core whose every part holds something worth writing. Nothing touches
// the disk: the folders are only named.
std::unique_ptr<Core> rich_core() {
    CoreConfig c;
    c.data_dir = "/home/me/.local/share/com.kiv.app";
    c.log_dir = "/home/me/.local/state/com.kiv.app";
    c.version = "0.4.1";
    c.home_dir = "/home/me";
    c.settings.sleep_mode = SleepMode::keep_awake_lid_closed;
    c.settings.run_hub = true;
    c.settings.check_updates = false;
    c.settings.hub.python = "/home/me/k\u00e9v/.venv/bin/python";
    c.settings.hub.kiv_home = "/home/me/k\u00e9v";
    c.settings.hub.port = 8765;
    c.settings.hub.path = "/usr/local/bin:/usr/bin";
    c.settings.hub.env = {{"B", "2"}, {"A", "line\nnext \"q\" \\ \x01 \x7f"}, {"KIV_X", ""}};
    c.login_status = LoginStatus::requires_approval;
    c.power = std::make_shared<kiv::test::FakePower>();
    c.instance_id = "0123456789abcdef";
    c.release_build = true;
    auto core = std::make_unique<Core>(std::move(c));

    // The temporary guard dies at the semicolon, and the blocks below end their guards the same
    // way, so no two parts are locked at once.
    core->login.lock()->problem = "Launch at login needs kiv installed in /usr, /opt or ~/.local";
    {
        auto p = core->power.lock();
        // Wanted and effective differ on purpose: the golden text then has lid_available false and
        // a summary that names the missing lid-closed mode.
        p->wanted = SleepMode::keep_awake_lid_closed;
        p->effective = SleepMode::keep_awake_on_ac;
        p->problem = "the lid-closed mode is not available on Linux; keeping awake with a "
                     "systemd-logind sleep inhibitor instead";
    }
    {
        auto s = core->supervisor.lock();
        s->switch_on = true;
        s->spec = HubLaunchSpec{};
        s->spec->run.program = "/home/me/k\u00e9v/.venv/bin/python";
        // The last argument holds quotes and a tab. The command text joins program and arguments
        // with single spaces and adds no shell quoting; the backslashes in the golden text are
        // JSON escapes only.
        s->spec->run.args = {"-m", "kiv_core", "hub", "run", "--tag=\"a\tb\""};
        s->resolved =
            ResolvedHub{"/home/me/.kiv", "/home/me/.kiv/hub", "/home/me/.kiv/hub/hub.lock", 8765};
        s->process = HubProcess{};
        s->process->pid = 4242;
        // The three possible uptimes differ: 4000 s by process age, 3600 from /health, 3605.25
        // from /status. The golden text has 3605.25, so a change of source would show.
        s->process->started_at = now - 4000s;
        s->restarts = 2;
        // This exit and the last_crash of the status below have different reasons. Both are
        // written as data, but the "Last crash" line and the panel use the one from the status,
        // "exit code 1".
        s->last_exit = LastExit{"2025-06-01 09:12:44", "killed by SIGKILL", 4100};
        s->launchd_check = LaunchdCheck{now - 1s, false};
        // The pid has to equal the child's 4242; otherwise the hub would count as starting instead
        // of up.
        s->health = json::parse(R"({"pid":4242,"uptime_s":3600})");
        // Zeta sorts before configured because upper-case letters have smaller byte values. The
        // retry of 2.5 s stays 2.5 in the copied object but reads "3 s" in the texts. The guard is
        // written from known fields, so its "extra" entry is gone from the output, while the
        // telegram object is passed on whole.
        s->status = json::parse(R"({
            "uptime_s": 3605.25,
            "telegram": {"state": "retrying", "retry_in_s": 2.5, "last_error": "HTTP 502",
                         "configured": true, "Zeta": [1, -2, 3.0, 1e21, null, true, "\u00e9"]},
            "last_crash": {"reason": "exit code 1", "pid": 4100, "at": "2025-06-01 09:10:00"},
            "guard": {"state": "locked", "reason": "camera_denied", "enrolled": true,
                      "available": false, "extra": 1}
        })");
    }
    return core;
}

// ASSERT macros need a function returning void, so a failed status is recorded with EXPECT and
// whatever was written is still returned for comparison.
std::string json_of(const Snapshot& snap) {
    std::string out;
    kiv::base::Status st = serialize_snapshot(snap, out);
    EXPECT_TRUE(st.ok());
    return out;
}

} // namespace

TEST(SnapshotJson, GoldenDocumentOfARichSnapshot) {
    auto core = rich_core();
    const std::string out = json_of(build_snapshot(*core, now));
    // Record order outside; byte-sorted keys inside the hub's own objects.
    const std::string golden =
        R"j({"version":"0.4.1",)j"
        R"j("hub":{"switch_on":true,"state":"up","pid":4242,"by_app":true,"launchd":false,"uptime_s":3605.25,"restart_in_s":null,"restarts":2,)j"
        R"j("last_exit":{"at":"2025-06-01 09:12:44","pid":4100,"reason":"killed by SIGKILL"},)j"
        R"j("last_crash":{"at":"2025-06-01 09:10:00","pid":4100,"reason":"exit code 1"},)j"
        R"j("telegram":{"Zeta":[1,-2,3.0,1e+21,null,true,")j"
        "\u00e9"
        R"j("],"configured":true,"last_error":"HTTP 502","retry_in_s":2.5,"state":"retrying"},)j"
        R"j("guard":{"state":"locked","enrolled":true,"available":false,"reason":"camera_denied"},)j"
        R"j("control_url":"http://127.0.0.1:8765","hub_log":"/home/me/.kiv/logs/kiv.log","command":"/home/me/k)j"
        "\u00e9"
        R"j(v/.venv/bin/python -m kiv_core hub run --tag=\"a\tb\"","problem":null,)j"
        R"j("lines":["Hub: up 1 h 0 min )j"
        "\u00b7"
        R"j( pid 4242","Telegram: retrying in 3 s (HTTP 502)","Last crash: exit code 1, pid 4100"],)j"
        R"j("panel":{"title":"Up 1 h 0 min","detail":"pid 4242 )j"
        "\u00b7"
        R"j( started by the app",)j"
        R"j("telegram":"retrying in 3 s (HTTP 502)","crash":"exit code 1, pid 4100",)j"
        R"j("guard":"locked (camera denied)"},)j"
        R"j("guard_menu":{"line":"Guard: locked (camera denied)","lock_now":true,"grant_camera":true},"run_at_start":true,)j"
        R"j("settings":{"python":"/home/me/k)j"
        "\u00e9"
        R"j(v/.venv/bin/python","kiv_home":"/home/me/k)j"
        "\u00e9"
        R"j(v","data_dir":null,"port":8765,"path":"/usr/local/bin:/usr/bin",)j"
        R"j("env":{"A":"line\nnext \"q\" \\ \u0001 )j"
        "\x7f"
        R"j(","B":"2","KIV_X":""}}},)j"
        R"j("sleep":{"wanted":"keep_awake_lid_closed","effective":"keep_awake_on_ac","lid_available":false,"disabled_elsewhere":false,"problem":"the lid-closed mode is not available on Linux; keeping awake with a systemd-logind sleep inhibitor instead"},)j"
        R"j("sleep_summary":"Sleep: kept awake (lid-closed mode not available on Linux)",)j"
        R"j("login":{"status":"requires_approval","problem":"Launch at login needs kiv installed in /usr, /opt or ~/.local"},)j"
        R"j("updates":{"check":false,"release_build":true},)j"
        R"j("files":{"settings":"/home/me/.local/share/com.kiv.app/settings.json","log":"/home/me/.local/state/com.kiv.app/app.log"}})j";
    // The comparison is on text, so field order, spacing and number format count as well as the
    // values.
    EXPECT_EQ(out, golden);
    // Guards the golden text itself: a mistake in it that the serializer happened to match would
    // still have to parse.
    EXPECT_TRUE(json::accept(out));
}

TEST(SnapshotJson, StringEscapes) {
    // The string with \x00 is built with an explicit length, because a plain literal would end at
    // the zero byte. "a\xff" and "b" are separate literals since b is a hex digit and would be
    // read as part of the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"\"q\" \\", R"("\"q\" \\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f / \u00e9 \u20ac \U0001F600", "\"\x7f / \u00e9 \u20ac \U0001F600\""},
        // Text that is not UTF-8 still gives a valid document.
        {"a\xff"
         "b",
         "\"a\uFFFDb\""},
    };
    for (const auto& [in, out] : cases) {
        std::string written;
        append_json_string(written, in);
        EXPECT_EQ(written, out);
    }
}

TEST(SnapshotJson, Doubles) {
    // Whole numbers keep a ".0", so a reader can still tell a double from an integer. JSON has no
    // form for NaN or infinity, hence null. The sign of -0.0 is checked by the text alone, as -0.0
    // == 0.0.
    const std::pair<double, const char*> cases[] = {
        {42, "42.0"},
        {12, "12.0"},
        {3605.25, "3605.25"},
        {0.1, "0.1"},
        {0, "0.0"},
        {-0.0, "-0.0"},
        {1e21, "1e+21"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [value, text] : cases) {
        std::string out;
        append_json_double(out, value);
        EXPECT_EQ(out, text);
        // The non-finite values were written as null, and get<double>() throws on null.
        if (std::isfinite(value)) {
            EXPECT_EQ(json::parse(out).get<double>(), value) << "reads back as the same value";
        }
    }
}

TEST(SnapshotJson, HubValuesAreWrittenWithSortedKeys) {
    std::string out;
    append_json_value(out, json::parse(R"({"state":"polling","bot":"x","configured":true})"));
    EXPECT_EQ(out, R"({"bot":"x","configured":true,"state":"polling"})");
}

TEST(SnapshotJson, AbsentValuesAreNull) {
    Snapshot snap;
    // Set so that one number is present; it is checked on the raw text below, because after
    // parsing 42.0 and 42 compare equal.
    snap.hub.uptime_s = 42;
    std::string out;
    ASSERT_TRUE(serialize_snapshot(snap, out).ok());
    const json doc = json::parse(out);
    const json& hub = doc["hub"];
    EXPECT_NE(out.find(R"("uptime_s":42.0,)"), std::string::npos);
    for (const char* key : {"pid", "restart_in_s", "last_exit", "last_crash", "telegram", "guard",
                            "control_url", "hub_log", "command", "problem"}) {
        // The ASSERT has to come first: hub is const, and operator[] on a const json with a
        // missing key is undefined behaviour. It also tells a key written as null from a key left
        // out.
        ASSERT_TRUE(hub.contains(key)) << key;
        EXPECT_TRUE(hub[key].is_null()) << key;
    }
    // The array keeps its three entries even though no texts were added to this Snapshot.
    EXPECT_EQ(hub["lines"].size(), 3u);
    // An empty environment is an empty object, not null, unlike the unset port.
    EXPECT_EQ(hub["settings"]["env"], json::object());
    EXPECT_TRUE(hub["settings"]["port"].is_null());
    EXPECT_TRUE(doc["sleep"]["problem"].is_null());
    EXPECT_TRUE(doc["login"]["problem"].is_null());
}

TEST(SnapshotJson, SettingsPathThatIsNotUtf8FailsAndLeavesTheBufferAlone) {
    for (int which = 0; which < 3; ++which) {
        // A fresh Snapshot on each pass leaves just one bad path in it, so each of the three
        // fields has to be checked by the serializer. The byte 0xff cannot occur in UTF-8.
        Snapshot snap;
        const std::filesystem::path bad = std::string("/home/me/k\xff");
        (which == 0   ? snap.hub.settings.python
         : which == 1 ? snap.hub.settings.kiv_home
                      : snap.hub.settings.data_dir) = bad;
        // The settings come after many other hub fields in the document, so a serializer that
        // appended as it went and then gave up would leave half a document behind the prefix.
        std::string out = "prefix";
        const kiv::base::Status st = serialize_snapshot(snap, out);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), "path contains invalid UNICODE characters");
        EXPECT_EQ(out, "prefix");
    }
}

TEST(SnapshotJson, FilesAreWrittenForDisplay) {
    CoreConfig c;
    // The same bad byte that makes a settings path fail is replaced here by U+FFFD, since these
    // paths are only shown. The replacement is already in the Snapshot, before anything is
    // serialized.
    c.data_dir = std::string("/home/me/d\xff");
    c.log_dir = "/logs";
    c.power = std::make_shared<kiv::test::FakePower>();
    Core core(std::move(c));
    const Snapshot snap = build_snapshot(core, now);
    EXPECT_EQ(snap.files.settings, "/home/me/d\uFFFD/settings.json");
    std::string out;
    serialize_files(snap.files, out);
    EXPECT_EQ(out, "{\"settings\":\"/home/me/d\uFFFD/settings.json\",\"log\":\"/logs/app.log\"}");
}
