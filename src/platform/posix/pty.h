#pragma once

// Pseudo-terminals: a master the app keeps and a slave that a child gets
// as its controlling terminal and standard streams.
//
// The master is non-blocking. Its reading and writing ends are duplicates
// of one open file, which share that flag, so both wait with poll: a write
// to a child that has stopped reading must not hang for ever, and once the
// child and everything it started have closed the terminal the waiting
// ends.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/result.h"
#include "platform/posix/spawn.h"
#include "platform/posix/unique_fd.h"

namespace kiv::platform::posix {

namespace fs = std::filesystem;

// A terminal's size in character cells (the pixel sizes are always 0).
struct PtySize {
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;

    bool operator==(const PtySize&) const = default;
};

// The app's end of a pseudo-terminal.
class PtyMaster {
public:
    PtyMaster() = default;
    explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }

    base::Result<PtySize> size() const;
    // The kernel tells the terminal's foreground process group (SIGWINCH)
    // when the size changes.
    base::Status resize(PtySize size);
    // Another descriptor of the same master (close-on-exec), for a reader
    // or a writer of its own.
    base::Result<UniqueFd> duplicate() const;

private:
    UniqueFd fd_;
};

struct PtyPair {
    PtyMaster master;
    // The slave, opened here without becoming anyone's controlling
    // terminal; it keeps the terminal alive until the child has it open.
    UniqueFd slave;
    fs::path slave_path;
};

// Opens a new pseudo-terminal of the given size. Both descriptors are
// close-on-exec; the slave takes UTF-8 input editing.
base::Result<PtyPair> open_pty(PtySize size);

// Starts the command on the PTY's slave: the child leads a new session and
// process group (its pid is the group's id) with the slave as controlling
// terminal and as its standard input, output and error.
base::Result<std::unique_ptr<Child>> spawn_on_pty(SpawnOptions options, const PtyPair& pty);

// Reads what the master has, waiting until something comes: the number of
// bytes read, or 0 once every holder of the slave has closed it and all
// its output has been read. Interrupted waits and reads are resumed.
base::Result<std::size_t> read_pty(int master_fd, std::span<std::uint8_t> buffer);

// Writes every byte to the master, waiting while the terminal's input is
// full; fails (with the system's "Input/output error") once nobody holds
// the slave any more.
base::Status write_pty(int master_fd, std::span<const std::uint8_t> bytes);

} // namespace kiv::platform::posix
