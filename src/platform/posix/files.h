#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::platform::posix {

namespace fs = std::filesystem;

// A system error as the user reads it: "<strerror> (os error <n>)".
std::string os_error(int err);

enum class ReadOutcome { ok, missing, failed };

struct FileRead {
    ReadOutcome outcome = ReadOutcome::missing;
    std::string bytes;
    std::string error; // set when outcome is failed
};

// Reads a whole file. A missing file is reported apart from other failures.
FileRead read_file(const fs::path& path);

// Writes `bytes` atomically: folder created, "<path>.tmp" written with
// `mode` (before the umask), flushed to the device, renamed over the file.
// On failure the temporary file stays and the old file is untouched.
base::Status write_file_atomically(const fs::path& path, std::string_view bytes,
                                   unsigned mode = 0666);

// Creates a folder with its missing ancestors.
base::Status create_dirs(const fs::path& dir);

// Moves a file, replacing the target.
base::Status rename_path(const fs::path& from, const fs::path& to);

fs::path with_suffix(const fs::path& path, std::string_view suffix);

} // namespace kiv::platform::posix
