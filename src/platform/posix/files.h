#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/posix/unique_fd.h"

namespace kiv::platform::posix {

namespace fs = std::filesystem;

// A system error as the user reads it: "<strerror> (os error <n>)".
std::string os_error(int err);

enum class ReadOutcome { ok, missing, failed };

struct FileRead {
    ReadOutcome outcome = ReadOutcome::missing;
    std::string bytes;
    std::string error;        // set when outcome is failed
    std::uint64_t offset = 0; // where `bytes` begin in the file
};

// The cap of a read that names none: far above any small file a peer or
// the system hands the app, far below what would strain its memory.
inline constexpr std::uint64_t default_read_cap = 4u << 20;

// Reads a whole regular file of at most `max_bytes` bytes. The open never
// blocks (a FIFO at the path has no writer to wait for) and a FIFO, device,
// socket or folder is refused as "not a regular file"; a longer file as
// "larger than <max_bytes> bytes", without reading it. A final symbolic
// link is followed. A missing file is reported apart from other failures.
FileRead read_file(const fs::path& path, std::uint64_t max_bytes = default_read_cap);

// Reads the last `max_bytes` bytes of a regular file, however large, and
// where they begin. The open never blocks, and what is not a regular file
// is refused as "not a regular file", as by read_file; so is a final
// symbolic link, which is not followed. Bytes added while reading are not
// part of the tail.
FileRead read_file_tail(const fs::path& path, std::uint64_t max_bytes);

// Writes `bytes` atomically: missing folders created 0700, a fresh
// "<path>.tmp" created with `mode` (before the umask) after removing any
// leftover, flushed to the device, renamed over the file. The temporary
// file is never opened through a symbolic link or reused, so a link
// planted there cannot redirect the write; a folder there is moved aside
// to "<path>.tmp.bad". On failure the old file is untouched and the
// temporary file made for the save is removed.
base::Status write_file_atomically(const fs::path& path, std::string_view bytes,
                                   unsigned mode = 0666);

// Creates a folder with its missing ancestors, each new one with `mode`
// (before the umask); existing ones are left as they are.
base::Status create_dirs(const fs::path& dir, unsigned mode = 0777);

// Moves a file, replacing the target.
base::Status rename_path(const fs::path& from, const fs::path& to);

fs::path with_suffix(const fs::path& path, std::string_view suffix);

struct AppendOpen {
    UniqueFd fd;            // set when a regular file was opened
    std::uint64_t size = 0; // its size when opened
    // What stood at the path and went to the other name first: "is a
    // symbolic link" or "is not a regular file"; empty when nothing did.
    std::string moved_aside;
    // Why nothing was opened: "could not be opened: <error>", or what stood
    // at the path and "and could not be moved aside (<error>)".
    std::string error;
};

// Opens the regular file at `path` for appending, creating it (`mode`
// before the umask) when missing. The open never follows a final symbolic
// link and never waits (a FIFO or device at the path has nobody to wait
// for): whatever stands at the path and is not a regular file (a link,
// FIFO, socket, device or folder) is moved to `aside`, replacing what is
// there, and a fresh file is created in its place. The folder must exist.
AppendOpen open_regular_for_append(const fs::path& path, const fs::path& aside,
                                   unsigned mode = 0666);

} // namespace kiv::platform::posix
