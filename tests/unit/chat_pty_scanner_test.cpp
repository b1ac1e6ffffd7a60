/*
 * Feeds terminal output to a ModeScanner and checks the escape sequences that mode_replay then
 * produces to restate the modes. The first test runs hand-written cases twice, once in the given
 * batches and once byte by byte, so the scanner has to carry unfinished sequences from one call to
 * the next. The second builds its input from TRACKED_MODES and EXCLUSIVE_MODES to check order and
 * grouping over the whole table. In a replay the resets come before the sets, each part in table
 * order.
 */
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
    // One scanner serves all batches, which is what lets "ESC[?104" followed by "9h more" count as
    // a single switch of mode 1049.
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
            // The span points into a temporary string, which lives until the end of this full
            // expression and so outlasts the scan.
            scan_private_modes(scanner, bytes_of(std::string(1, c)));
        }
    }
    return mode_replay(scanner);
}

std::string params(const std::vector<int>& numbers) {
    std::string out;
    for (int n : numbers) {
        // The separator goes before each number but the first: 12 and 25 give "12;25".
        if (!out.empty()) {
            out += ';';
        }
        out += std::to_string(n);
    }
    return out;
}

// The batches stand for separate reads, and the replay must match exactly; an empty one means that
// nothing is known to restate.
struct Case {
    const char* name;
    std::vector<std::string> batches;
    std::string replay;
};

TEST(ChatPtyScanner, FollowsTheModesTheProgramSwitches) {
    // Kept apart from the text after it because a hex escape swallows the hex digits that follow:
    // "\x1bc" would be one escape, not ESC and the letter c.
    const std::string esc = "\x1b";
    // The replay names only modes that the output named. After 1049h and then 47h, 1049 is known
    // to be off and 47 on, so the result is 1049l, 47h; the third screen mode, 1047, is not
    // mentioned. The parameter cases use the untracked mode 12 as filler: 25 in sixteenth place
    // still counts, in seventeenth place it is ignored and the replay stays empty.
    const std::vector<Case> cases = {
        {"alternate screen", {esc + "[?1049h"}, esc + "[?1049h"},
        {"split between reads", {"text " + esc + "[?104", "9h more"}, esc + "[?1049h"},
        {"split after ESC", {esc, "[?2004h"}, esc + "[?2004h"},
        {"two reset at once", {esc + "[?1;25l"}, esc + "[?1l" + esc + "[?25l"},
        {"last switch wins", {esc + "[?1h", "abc", esc + "[?1l"}, esc + "[?1l"},
        {"resets first, then sets, each in table order",
         {esc + "[?25l" + esc + "[?2004h" + esc + "[?1049h" + esc + "[?7l"},
         esc + "[?7l" + esc + "[?25l" + esc + "[?1049h" + esc + "[?2004h"},
        {"mouse modes", {esc + "[?1000;1006h"}, esc + "[?1000h" + esc + "[?1006h"},
        {"the last alternate screen set wins",
         {esc + "[?47h" + esc + "[?47l" + esc + "[?1049h"},
         esc + "[?47l" + esc + "[?1049h"},
        {"a set turns the group's others off",
         {esc + "[?1049h", esc + "[?47h"},
         esc + "[?1049l" + esc + "[?47h"},
        {"a reset turns the whole group off",
         {esc + "[?1003h" + esc + "[?1000l"},
         esc + "[?1000l" + esc + "[?1003l"},
        {"mouse tracking after a reset",
         {esc + "[?1003l" + esc + "[?1000h" + esc + "[?1006h"},
         esc + "[?1003l" + esc + "[?1000h" + esc + "[?1006h"},
        {"X10 mouse is tracked", {esc + "[?1002;9h"}, esc + "[?1002l" + esc + "[?9h"},
        {"encodings exclude each other",
         {esc + "[?1016h" + esc + "[?1006h"},
         esc + "[?1016l" + esc + "[?1006h"},
        {"application keypad", {esc + "="}, esc + "="},
        {"keypad left", {esc + "=" + esc + "[?1h", esc + ">"}, esc + ">" + esc + "[?1h"},
        {"full reset forgets the keypad", {esc + "=" + esc + "c"}, ""},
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
    // Set in table order, a group keeps its last member; reset, all stay
    // known. Switched in reverse, the replay still follows the table.
    const auto grouped = [](std::uint32_t mode) {
        for (const auto& group : EXCLUSIVE_MODES) {
            for (std::uint32_t member : group) {
                if (member == mode) {
                    return true;
                }
            }
        }
        return false;
    };
    std::string set_all;
    std::string reset_all;
    std::string reset_reversed;
    std::string independent_sets;
    for (std::uint32_t mode : TRACKED_MODES) {
        set_all += "\x1b[?" + std::to_string(mode) + "h";
        reset_all += "\x1b[?" + std::to_string(mode) + "l";
        // Without rivals these modes all stay set, so their replay contains no resets.
        if (!grouped(mode)) {
            independent_sets += "\x1b[?" + std::to_string(mode) + "h";
        }
    }
    for (auto it = TRACKED_MODES.rbegin(); it != TRACKED_MODES.rend(); ++it) {
        reset_reversed += "\x1b[?" + std::to_string(*it) + "l";
    }
    // Resetting never makes a mode forgotten, so the input comes back unchanged, and the reversed
    // input on the next line comes back in table order.
    EXPECT_EQ(replay_after({reset_all}), reset_all);
    EXPECT_EQ(replay_after({reset_reversed}), reset_all);
    // Written out by hand rather than derived, so a change to either table shows here. The last
    // member of each group survives: 47 for the screen, 1003 for mouse tracking, 1016 for mouse
    // encoding. Their rivals, set earlier and then displaced, come first as resets.
    const std::string want =
        "\x1b[?1049l\x1b[?1047l\x1b[?9l\x1b[?1000l\x1b[?1002l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
        "\x1b[?47h\x1b[?1h\x1b[?7h\x1b[?25h\x1b[?1003h\x1b[?1016h\x1b[?1004h\x1b[?2004h";
    EXPECT_EQ(replay_after({set_all}), want);
    EXPECT_EQ(replay_after({independent_sets}), "\x1b[?1h\x1b[?7h\x1b[?25h\x1b[?1004h\x1b[?2004h");
}

} // namespace
} // namespace kiv::chat
