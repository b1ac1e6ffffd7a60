/*
 * Picks DEC private mode switches out of a terminal's output byte by byte and can later write the
 * known ones back as escape sequences. scan_private_modes drives a small state machine, gathers
 * numbers through end_param and, at the final h or l, lets apply update the mode table. All
 * progress lives in the caller's ModeScanner and nothing here locks, so the caller must keep scans
 * and replays from overlapping.
 */
#include "chat/mode_scanner.h"

#include <cstring>
#include <limits>

namespace kiv::chat {

namespace {

constexpr std::uint8_t esc = 0x1B;

// A missing number counts as 0, which is no tracked mode: "?;25h" yields 0 and 25, and only 25 has
// an effect. Numbers past the sixteenth are dropped, so endless input cannot grow the list, yet
// those kept still apply.
void end_param(ModeScanner& s) {
    if (s.params.size() < ModeScanner::max_params) {
        s.params.push_back(s.current.value_or(0));
    }
    s.current.reset();
}

std::optional<std::size_t> index_of(std::uint32_t mode) {
    for (std::size_t i = 0; i < TRACKED_MODES.size(); ++i) {
        if (TRACKED_MODES[i] == mode) {
            return i;
        }
    }
    return std::nullopt;
}

const std::array<std::uint32_t, 4>* group_of(std::uint32_t mode) {
    for (const auto& group : EXCLUSIVE_MODES) {
        for (std::uint32_t member : group) {
            if (member != 0 && member == mode) {
                return &group;
            }
        }
    }
    return nullptr;
}

// Works left to right, so a later number wins within a group: "?1000;1002h" leaves 1000 reset and
// 1002 set.
void apply(ModeScanner& s, ModeState state) {
    for (std::uint32_t mode : s.params) {
        const std::optional<std::size_t> index = index_of(mode);
        if (!index) {
            continue;
        }
        // The terminal has turned the group's other members off.
        if (const auto* group = group_of(mode)) {
            for (std::uint32_t member : *group) {
                const std::optional<std::size_t> other = index_of(member);
                // Members never seen stay unknown and so out of the replay. The filler 0 has no
                // index and drops out here.
                if (other && s.modes[*other] == ModeState::set) {
                    s.modes[*other] = ModeState::reset;
                }
            }
        }
        // Must follow the group loop, which may just have reset this same mode.
        s.modes[*index] = state;
    }
}

} // namespace

void scan_private_modes(ModeScanner& s, std::span<const std::uint8_t> bytes) {
    using State = ModeScanner::State;
    const std::uint8_t* const end = bytes.data() + bytes.size();
    for (const std::uint8_t* at = bytes.data(); at != end; ++at) {
        if (s.state == State::ground) {
            // Plain text is most of the output: skip to the next ESC.
            const void* next = std::memchr(at, esc, static_cast<std::size_t>(end - at));
            if (next == nullptr) {
                break;
            }
            at = static_cast<const std::uint8_t*>(next);
        }
        const std::uint8_t b = *at;
        // ESC restarts from any state, so a sequence cut short by a new one is abandoned and the
        // new one is still seen.
        if (b == esc) {
            // What was collected stays until the next "?" clears it.
            s.state = State::escape;
            continue;
        }
        switch (s.state) {
        case State::ground:
            break;
        case State::escape:
            if (b == '[') {
                s.state = State::csi;
            } else if (b == 'c') {
                s.modes.fill(ModeState::unknown); // full reset
                s.keypad = ModeState::unknown;
                s.state = State::ground;
            } else if (b == '=' || b == '>') {
                s.keypad = b == '=' ? ModeState::set : ModeState::reset;
                s.state = State::ground;
            } else {
                s.state = State::ground;
            }
            break;
        case State::csi:
            if (b == '?') {
                s.params.clear();
                s.current.reset();
                s.state = State::csi_private;
            } else {
                s.state = State::ground;
            }
            break;
        case State::csi_private:
            if (b >= '0' && b <= '9') {
                // The sum is formed in 64 bits and clamped, since wrapping could turn a huge
                // number into a tracked mode.
                constexpr std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
                const std::uint64_t next =
                    std::uint64_t{s.current.value_or(0)} * 10 + static_cast<std::uint64_t>(b - '0');
                s.current = static_cast<std::uint32_t>(next > top ? top : next);
            } else if (b == ';') {
                end_param(s);
            } else if (b == 'h' || b == 'l') {
                end_param(s);
                apply(s, b == 'h' ? ModeState::set : ModeState::reset);
                s.state = State::ground;
            } else {
                // Another byte ends the sequence without effect; "?25$p" stops at the "$" and
                // leaves mode 25 as it was.
                s.state = State::ground;
            }
            break;
        }
    }
}

std::string mode_replay(const ModeScanner& s) {
    // Resets first: within a group a later set then turns on the one mode
    // the program left on, whatever the table order.
    std::string out;
    // Unknown modes match neither pass. With 1049 set and 25 reset the result is ESC [?25l, then
    // ESC [?1049h.
    for (const ModeState pass : {ModeState::reset, ModeState::set}) {
        for (std::size_t i = 0; i < TRACKED_MODES.size(); ++i) {
            if (s.modes[i] != pass) {
                continue;
            }
            out += "\x1b[?";
            out += std::to_string(TRACKED_MODES[i]);
            out += pass == ModeState::set ? 'h' : 'l';
        }
        if (s.keypad == pass) {
            out += pass == ModeState::set ? "\x1b=" : "\x1b>";
        }
    }
    return out;
}

} // namespace kiv::chat
