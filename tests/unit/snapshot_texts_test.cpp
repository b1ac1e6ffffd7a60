/*
 * Pins the exact wording that five helpers from the snapshot code produce from guard state,
 * Telegram status, crash data, durations and long lines. Each test walks a table of inputs and
 * expected texts and checks with EXPECT, so one wrong row does not hide the rows after it. The
 * inputs lean towards odd values such as wrong JSON types, NaN, infinity and multi-byte
 * characters, because the helpers must still give a readable text for them. No state passes from
 * one row to the next.
 */
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

#include "base/utf8.h"
#include "core/snapshot.h"

using namespace kiv::core;
using nlohmann::json;

// The state gives the base text, and at most one detail follows in brackets. A reason wins over
// the other details and has its underscores turned into spaces. Otherwise "not enrolled" comes
// before "cannot check now", except for "unlocked", where missing enrolment is not mentioned.
TEST(SnapshotTexts, GuardText) {
    struct Case {
        const char* state;
        bool enrolled;
        bool available;
        // Designated initializers must follow the order of declaration, so a row that sets a
        // reason has to name it before text.
        std::optional<std::string> reason = std::nullopt;
        const char* text;
    };
    const Case cases[] = {
        {.state = "off", .enrolled = true, .available = true, .text = "off"},
        {.state = "unlocked", .enrolled = false, .available = true, .text = "unlocked"},
        {.state = "unlocked",
         .enrolled = false,
         .available = false,
         .text = "unlocked (cannot check now)"},
        {.state = "unlocked", .enrolled = true, .available = true, .text = "unlocked"},
        {.state = "unlocked",
         .enrolled = true,
         .available = false,
         .text = "unlocked (cannot check now)"},
        {.state = "locked", .enrolled = false, .available = true, .text = "locked (not enrolled)"},
        {.state = "locked", .enrolled = false, .available = false, .text = "locked (not enrolled)"},
        {.state = "locked", .enrolled = true, .available = true, .text = "locked"},
        {.state = "verifying", .enrolled = true, .available = true, .text = "checking\u2026"},
        {.state = "verifying",
         .enrolled = true,
         .available = false,
         .text = "checking\u2026 (cannot check now)"},
        {.state = "unavailable", .enrolled = true, .available = false, .text = "unavailable"},
        {.state = "unavailable",
         .enrolled = false,
         .available = false,
         .text = "unavailable (not enrolled)"},
        {.state = "unknown", .enrolled = true, .available = true, .text = "unknown state"},
        {.state = "unknown",
         .enrolled = false,
         .available = true,
         .text = "unknown state (not enrolled)"},
        {.state = "locked",
         .enrolled = true,
         .available = true,
         .reason = "camera_denied",
         .text = "locked (camera denied)"},
        {.state = "unlocked",
         .enrolled = false,
         .available = false,
         .reason = "camera_unavailable",
         .text = "unlocked (camera unavailable)"},
        {.state = "off",
         .enrolled = false,
         .available = false,
         .reason = "no_camera_2",
         .text = "off (no camera 2)"},
    };
    for (const Case& c : cases) {
        // Filled by position: enrolled and available are both bool, so swapping them would still
        // compile.
        GuardStatus g{c.state, c.enrolled, c.available, c.reason};
        // The label leaves out the reason, so the two "locked" rows with both flags true share one
        // label and only the compared texts tell them apart.
        EXPECT_EQ(guard_text(g), c.text) << c.state << " " << c.enrolled << c.available;
    }
}

// Only a real boolean false in "configured" gives "off" and hides the state; the string "false"
// does not. A value that is no object, or has no string state, reads as "unknown", while a state
// without special wording is shown as it is, even when empty.
TEST(SnapshotTexts, TelegramText) {
    // The retry delay rounds up and stays within an unsigned 64-bit range: 2.1 gives 3, -0.5 gives
    // 0 without a minus sign, and 1e30 stops at 2^64 - 1. A delay of the wrong type is dropped,
    // and a missing last_error becomes "error".
    const std::pair<const char*, const char*> cases[] = {
        {"null", "unknown"},
        {"5", "unknown"},
        {R"("polling")", "unknown"},
        {"[]", "unknown"},
        {"{}", "unknown"},
        {R"({"configured":false})", "off"},
        {R"({"configured":false,"reason":"no token"})", "off (no token)"},
        {R"({"configured":false,"reason":5,"state":"polling"})", "off"},
        {R"({"configured":"false","state":"polling"})", "polling"},
        {R"({"configured":true})", "unknown"},
        {R"({"state":5})", "unknown"},
        {R"({"state":"failed","last_error":"401 Unauthorized"})", "stopped (401 Unauthorized)"},
        {R"({"state":"failed","last_error":null})", "stopped (error)"},
        {R"({"state":"polling","bot":"kiv_bot"})", "polling as kiv_bot"},
        {R"({"state":"polling","bot":7})", "polling"},
        {R"({"state":"retrying","retry_in_s":5,"last_error":"timeout"})",
         "retrying in 5 s (timeout)"},
        {R"({"state":"retrying","retry_in_s":2.1})", "retrying in 3 s (error)"},
        {R"({"state":"retrying","retry_in_s":-4})", "retrying in 0 s (error)"},
        {R"({"state":"retrying","retry_in_s":-0.5})", "retrying in 0 s (error)"},
        {R"({"state":"retrying","retry_in_s":1e30})", "retrying in 18446744073709551615 s (error)"},
        {R"({"state":"retrying","retry_in_s":"5"})", "retrying (error)"},
        {R"({"state":"retrying"})", "retrying (error)"},
        {R"({"state":"starting"})", "starting"},
        {R"({"state":""})", ""},
    };
    for (const auto& [value, text] : cases) {
        // json::parse throws on malformed text, which would end the test at that row, so every
        // value in the table has to be valid JSON.
        EXPECT_EQ(telegram_text(json::parse(value)), text) << value;
    }
}

// A recorded crash hides the last exit, even when it is not an object and can only be shown as
// "unknown". Without a crash the last exit is shown, with the restart count added from 2 upwards.
// A pid appears only when it is a non-negative integer, so -3 and 3.0 are left out.
TEST(SnapshotTexts, CrashText) {
    // The 4711 here must not show up in the texts built from the last exit; the rows that expect a
    // pid take it from the crash JSON.
    const LastExit exit{"2025-06-01 09:12:44", "killed by SIGKILL", 4711};
    struct Case {
        const char* crash; // JSON, or nullptr for none
        std::optional<LastExit> last_exit;
        std::uint32_t restarts;
        const char* text;
    };
    const Case cases[] = {
        {R"({"reason":"exit code 1","pid":4711})", exit, 3, "exit code 1, pid 4711"},
        {R"({"reason":"exit code 1"})", std::nullopt, 0, "exit code 1"},
        {R"({"pid":4711})", std::nullopt, 0, "unknown, pid 4711"},
        {R"({"reason":"x","pid":-3})", std::nullopt, 0, "x"},
        {R"({"reason":"x","pid":3.0})", std::nullopt, 0, "x"},
        {R"({"reason":5})", std::nullopt, 0, "unknown"},
        {R"("segfault")", exit, 3, "unknown"},
        {nullptr, exit, 3, "killed by SIGKILL (2025-06-01 09:12:44) \u00b7 3 restarts"},
        {nullptr, exit, 2, "killed by SIGKILL (2025-06-01 09:12:44) \u00b7 2 restarts"},
        {nullptr, exit, 1, "killed by SIGKILL (2025-06-01 09:12:44)"},
        {nullptr, std::nullopt, 5, "none"},
    };
    for (const Case& c : cases) {
        HubView hub;
        // A null pointer leaves last_crash as a new HubView has it, which is not the same as
        // storing a parsed JSON null.
        if (c.crash != nullptr) {
            hub.last_crash = json::parse(c.crash);
        }
        hub.last_exit = c.last_exit;
        hub.restarts = c.restarts;
        EXPECT_EQ(crash_text(hub), c.text) << (c.crash ? c.crash : "no crash");
    }
}

// Shows the two largest units and rounds down: 11100 s is 3 * 3600 + 5 * 60, so "3 h 5 min", and
// the 5.25 s in 3605.25 vanish. Values too large for 64 bits stop at 2^64 - 1 s, which is
// 213503982334601 days and a little over 7 hours.
TEST(SnapshotTexts, FormatDuration) {
    // NaN is in the table beside both infinities because it compares false with every number, so a
    // plain "less than zero" check would let it through.
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, const char*> cases[] = {
        {0, "0 s"},
        {59.99, "59 s"},
        {60, "1 min"},
        {3599, "59 min"},
        {3600, "1 h 0 min"},
        {3605.25, "1 h 0 min"},
        {11100, "3 h 5 min"},
        {86399, "23 h 59 min"},
        {86400, "1 d 0 h"},
        {90000, "1 d 1 h"},
        {172800, "2 d 0 h"},
        {-5, "0 s"},
        {std::nan(""), "0 s"},
        {-inf, "0 s"},
        {inf, "213503982334601 d 7 h"},
        {1e300, "213503982334601 d 7 h"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(format_duration(seconds), text) << seconds;
    }
}

// The limit is 72 characters with the ellipsis included, so 73 letters become 71 plus the
// ellipsis. Counting bytes would cut the two-byte and four-byte characters too early or in the
// middle.
TEST(SnapshotTexts, TruncateLineCountsScalarValuesNotBytes) {
    // Appends whole strings because the fill constructor of std::string repeats a single char, and
    // these characters take several bytes.
    auto repeat = [](std::string_view unit, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            s += unit;
        }
        return s;
    };
    const std::string ellipsis = "\u2026";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {repeat("a", 72), repeat("a", 72)},
        {repeat("a", 73), repeat("a", 71) + ellipsis},
        {repeat("a", 100), repeat("a", 71) + ellipsis},
        // 144 bytes but 72 characters: unchanged.
        {repeat("\u00e9", 72), repeat("\u00e9", 72)},
        {repeat("\u00e9", 73), repeat("\u00e9", 71) + ellipsis},
        {repeat("\U0001F600", 80), repeat("\U0001F600", 71) + ellipsis},
        {repeat("a", 70) + "\u00b7\u00b7\u00b7", repeat("a", 70) + "\u00b7" + ellipsis},
    };
    for (const Case& c : cases) {
        const std::string out = truncate_line(c.in);
        EXPECT_EQ(out, c.out);
        // Checks the limit apart from the table, so a row with an overlong expected text cannot
        // pass.
        EXPECT_LE(kiv::base::utf8_scalar_count(out), 72u);
    }
}
