// A chat terminal's output as the mode scanner sees it: the modes it tracks
// must not depend on how the output was cut into reads, and replaying them
// into a fresh terminal must give that terminal the same modes.

#include <span>
#include <string>

#include "chat/mode_scanner.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks where the reads are cut.
    const std::size_t step = 1 + data[0] % 17;
    const std::span<const std::uint8_t> output(data + 1, size - 1);

    kiv::chat::ModeScanner whole;
    kiv::chat::scan_private_modes(whole, output);

    kiv::chat::ModeScanner pieces;
    for (std::size_t at = 0; at < output.size(); at += step) {
        kiv::chat::scan_private_modes(pieces,
                                      output.subspan(at, std::min(step, output.size() - at)));
    }
    KIV_FUZZ_REQUIRE(whole.modes == pieces.modes && whole.keypad == pieces.keypad);

    const std::string replay = kiv::chat::mode_replay(whole);
    kiv::chat::ModeScanner fresh;
    kiv::chat::scan_private_modes(
        fresh, {reinterpret_cast<const std::uint8_t*>(replay.data()), replay.size()});
    KIV_FUZZ_REQUIRE(kiv::chat::mode_replay(fresh) == replay);
    return 0;
}
