#pragma once

// The values the crash-consistency child saves in round r, and the round a
// file's content belongs to. Every field follows the round, so a file mixed
// from two saves, cut short or left empty belongs to no round at all.

#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime_state.h"
#include "core/settings.h"

namespace kiv::test::crash {

// Sizes from a few hundred bytes to some 40 KiB, so saves span many pages
// and a kill can land anywhere in one.
inline std::string padding(std::uint64_t round) {
    return std::string(200 + (round * 7919) % 40000, static_cast<char>('a' + round % 26));
}

inline core::Settings settings_for(std::uint64_t round) {
    static constexpr core::SleepMode modes[] = {core::SleepMode::normal,
                                                core::SleepMode::keep_awake_on_ac,
                                                core::SleepMode::keep_awake_lid_closed};
    core::Settings s;
    s.sleep_mode = modes[round % 3];
    s.run_hub = round % 2 == 1;
    s.check_updates = round % 2 == 0;
    s.hub.kiv_home = "/round/" + std::to_string(round) + "/kiv";
    s.hub.port = static_cast<std::uint16_t>(round % 65536);
    s.hub.path = "/round/" + std::to_string(round) + "/bin";
    s.hub.env = {{"ROUND", std::to_string(round)}, {"PAD", padding(round)}};
    return s;
}

inline core::RuntimeState state_for(std::uint64_t round) {
    return core::RuntimeState{round % 2 == 1, static_cast<std::uint32_t>(round)};
}

inline core::ChatSettings chat_for(std::uint64_t round) {
    core::ChatSettings c;
    c.kiv_home = "/round/" + std::to_string(round) + "/" + padding(round);
    c.python = "/round/" + std::to_string(round) + "/python";
    return c;
}

inline std::optional<std::uint64_t> number_in(const std::string& text, const std::string& prefix) {
    if (text.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    try {
        return std::stoull(text.substr(prefix.size()));
    } catch (...) {
        return std::nullopt;
    }
}

// The round whose values the content is, exactly; none for anything else.
inline std::optional<std::uint64_t> round_of(const core::Settings& s) {
    auto it = s.hub.env.find("ROUND");
    if (it == s.hub.env.end()) {
        return std::nullopt;
    }
    auto round = number_in(it->second, "");
    return round && settings_for(*round) == s ? round : std::nullopt;
}

inline std::optional<std::uint64_t> round_of(const core::RuntimeState& s) {
    return s.hub_pid && state_for(*s.hub_pid) == s ? std::optional<std::uint64_t>(*s.hub_pid)
                                                   : std::nullopt;
}

inline std::optional<std::uint64_t> round_of(const core::ChatSettings& c) {
    if (!c.python) {
        return std::nullopt;
    }
    auto round = number_in(c.python->string(), "/round/");
    return round && chat_for(*round) == c ? round : std::nullopt;
}

} // namespace kiv::test::crash
