#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace kiv::platform::posix {

namespace fs = std::filesystem;

// What it takes to start this process again: its executable and arguments,
// taken at start-up. The executable is kept by its path, so a restart after
// an update replaced the file runs the new one; /proc/self/exe (the inode
// this process was started from) is the fallback when that path is gone.
struct SelfImage {
    fs::path executable;
    std::vector<std::string> argv;
};

// Reads /proc/self/exe and /proc/self/cmdline.
base::Result<SelfImage> capture_self_image();

// The file a restart would run now.
fs::path restart_executable(const SelfImage& image);

// Replaces this process with a new run of `image`, keeping the process id:
// the signal mask is emptied first (a blocked signal would stay blocked in
// the new program). Returns only when exec failed, with the reason.
base::Error exec_self(const SelfImage& image);

} // namespace kiv::platform::posix
