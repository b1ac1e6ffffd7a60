#pragma once

// Follows the DEC private modes a terminal program switches in its output
// (alternate screen, cursor keys and visibility, mouse and focus reporting,
// bracketed paste, ...), so that a page that reloads can be put back into
// the modes the program expects before its next output arrives.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kiv::chat {

// The tracked modes, in the order they are kept (and replayed, resets
// before sets).
inline constexpr std::array<std::uint32_t, 16> TRACKED_MODES = {
    1049, // alternate screen, saving and restoring the cursor
    1047, // alternate screen
    47,   // alternate screen (older form)
    1,    // application cursor keys
    7,    // auto-wrap
    25,   // cursor visible
    9,    // mouse press reporting (X10)
    1000, // mouse button reporting
    1002, // mouse button and drag reporting
    1003, // mouse reporting of all motion
    1005, // UTF-8 mouse encoding
    1006, // SGR mouse encoding
    1015, // urxvt mouse encoding
    1016, // SGR mouse encoding in pixels
    1004, // focus in and out reporting
    2004, // bracketed paste
};

enum class ModeState : std::uint8_t { unknown, set, reset };

// Modes a terminal keeps as one setting: setting one turns the others off,
// resetting any of them turns the setting off. Only the last one set can be
// on, and a replay must not let an earlier one win by its table position.
// (0, never a tracked mode, fills a short group.)
inline constexpr std::array<std::array<std::uint32_t, 4>, 3> EXCLUSIVE_MODES = {{
    {1049, 1047, 47, 0},      // the alternate screen
    {9, 1000, 1002, 1003},    // mouse tracking
    {1005, 1006, 1015, 1016}, // mouse encoding
}};

// The scanner's state carries over between batches, so a sequence split
// across two reads is still seen.
struct ModeScanner {
    enum class State : std::uint8_t { ground, escape, csi, csi_private };

    static constexpr std::size_t max_params = 16;

    std::vector<std::uint32_t> params; // at most max_params
    std::optional<std::uint32_t> current;
    std::array<ModeState, TRACKED_MODES.size()> modes{};
    // The application keypad (ESC = sets it, ESC > resets it).
    ModeState keypad = ModeState::unknown;
    State state = State::ground;
};

// Runs the scanner over one batch of output.
void scan_private_modes(ModeScanner& scanner, std::span<const std::uint8_t> bytes);

// The sequences that put a fresh terminal into the known modes: first
// every reset, then every set, each in TRACKED_MODES order (ESC [?<mode>l
// or h), with the keypad's ESC > among the resets and ESC = among the
// sets; empty when none is known.
std::string mode_replay(const ModeScanner& scanner);

} // namespace kiv::chat
