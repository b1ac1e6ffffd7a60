#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "chat/mode_scanner.h"

namespace kiv::chat {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string replay_after(const std::vector<std::string>& batches) {
    ModeScanner scanner;
    for (const std::string& batch : batches) {
        scan_private_modes(scanner, bytes_of(batch));
    }
    return mode_replay(scanner);
}

// The same output fed one byte per batch.
std::string replay_bytewise(const std::vector<std::string>& batches) {
    ModeScanner scanner;
    for (const std::string& batch : batches) {
        for (char c : batch) {
            scan_private_modes(scanner, bytes_of(std::string(1, c)));
        }
    }
    return mode_replay(scanner);
}

std::string params(const std::vector<int>& numbers) {
    std::string out;
    for (int n : numbers) {
        if (!out.empty()) {
            out += ';';
        }
        out += std::to_string(n);
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<std::string> batches;
    std::string replay;
};

TEST(ChatPtyScanner, FollowsTheModesTheProgramSwitches) {
    const std::string esc = "\x1b";
    const std::vector<Case> cases = {
        {"alternate screen", {esc + "[?1049h"}, esc + "[?1049h"},
        {"split between reads", {"text " + esc + "[?104", "9h more"}, esc + "[?1049h"},
        {"split after ESC", {esc, "[?2004h"}, esc + "[?2004h"},
        {"two reset at once", {esc + "[?1;25l"}, esc + "[?1l" + esc + "[?25l"},
        {"last switch wins", {esc + "[?1h", "abc", esc + "[?1l"}, esc + "[?1l"},
        {"replayed in the fixed order",
         {esc + "[?25l" + esc + "[?2004h" + esc + "[?1049h"},
         esc + "[?1049h" + esc + "[?25l" + esc + "[?2004h"},
        {"mouse modes",
         {esc + "[?1000;1006;1015h"},
         esc + "[?1000h" + esc + "[?1006h" + esc + "[?1015h"},
        {"full reset forgets", {esc + "[?1049h" + esc + "[?1h", esc + "c"}, ""},
        {"untracked mode", {esc + "[?12h"}, ""},
        {"no question mark", {esc + "[1h" + esc + "[25l"}, ""},
        {"other final byte", {esc + "[?25x"}, ""},
        {"empty parameter is 0", {esc + "[?h" + esc + "[?;l"}, ""},
        {"saturated number", {esc + "[?99999999999h"}, ""},
        {"ESC abandons a list", {esc + "[?1;" + esc + "[25h"}, ""},
        {"new list after ESC", {esc + "[?25;" + esc + "[?1h"}, esc + "[?1h"},
        {"sixteen parameters apply",
         {esc + "[?" + params({12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 25}) +
          "h"},
         esc + "[?25h"},
        {"the seventeenth is dropped",
         {esc + "[?" +
          params({12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 25}) + "h"},
         ""},
        {"modes after a reset", {esc + "[?1049h" + esc + "c" + esc + "[?7l"}, esc + "[?7l"},
        {"plain text only", {"hello\r\n[?1049h"}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replay_after(c.batches), c.replay) << c.name;
        EXPECT_EQ(replay_bytewise(c.batches), c.replay) << c.name << " (byte by byte)";
    }
}

TEST(ChatPtyScanner, EveryTrackedModeIsReplayedInTableOrder) {
    std::string all;
    std::string expected;
    for (std::uint32_t mode : TRACKED_MODES) {
        all += "\x1b[?" + std::to_string(mode) + "h";
        expected += "\x1b[?" + std::to_string(mode) + "h";
    }
    // Switched in reverse: the replay still follows the table.
    std::string reversed;
    for (auto it = TRACKED_MODES.rbegin(); it != TRACKED_MODES.rend(); ++it) {
        reversed += "\x1b[?" + std::to_string(*it) + "h";
    }
    EXPECT_EQ(replay_after({all}), expected);
    EXPECT_EQ(replay_after({reversed}), expected);
}

} // namespace
} // namespace kiv::chat
