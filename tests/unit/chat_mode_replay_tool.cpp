// Prints the mode replay a re-attached page would get after the program's
// output read from standard input, so a terminal emulator outside the
// native tests can check it (chat_mode_replay_xterm.mjs).

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "chat/mode_scanner.h"

int main() {
    std::ios::sync_with_stdio(false);
    const std::string output((std::istreambuf_iterator<char>(std::cin)),
                             std::istreambuf_iterator<char>());
    kiv::chat::ModeScanner scanner;
    kiv::chat::scan_private_modes(
        scanner, {reinterpret_cast<const std::uint8_t*>(output.data()), output.size()});
    const std::string replay = kiv::chat::mode_replay(scanner);
    std::fwrite(replay.data(), 1, replay.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
