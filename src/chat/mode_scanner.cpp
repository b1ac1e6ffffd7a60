#include "chat/mode_scanner.h"

#include <limits>

namespace kiv::chat {

namespace {

constexpr std::uint8_t esc = 0x1B;

void end_param(ModeScanner& s) {
    if (s.params.size() < ModeScanner::max_params) {
        s.params.push_back(s.current.value_or(0));
    }
    s.current.reset();
}

void apply(ModeScanner& s, ModeState state) {
    for (std::uint32_t mode : s.params) {
        for (std::size_t i = 0; i < TRACKED_MODES.size(); ++i) {
            if (TRACKED_MODES[i] == mode) {
                s.modes[i] = state;
            }
        }
    }
}

} // namespace

void scan_private_modes(ModeScanner& s, std::span<const std::uint8_t> bytes) {
    using State = ModeScanner::State;
    for (const std::uint8_t b : bytes) {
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
                s.state = State::ground;
            }
            break;
        }
    }
}

std::string mode_replay(const ModeScanner& s) {
    std::string out;
    for (std::size_t i = 0; i < TRACKED_MODES.size(); ++i) {
        if (s.modes[i] == ModeState::unknown) {
            continue;
        }
        out += "\x1b[?";
        out += std::to_string(TRACKED_MODES[i]);
        out += s.modes[i] == ModeState::set ? 'h' : 'l';
    }
    return out;
}

} // namespace kiv::chat
