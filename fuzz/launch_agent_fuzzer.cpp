// The launchd agent's property list (XML or binary), read from a file as
// the probe reads it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "hub/probe.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch_dir;

void remove_scratch() {
    std::error_code ec;
    fs::remove_all(scratch_dir, ec);
}

// A file of this process's own, in memory where the system has it.
fs::path scratch_file() {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string dir = (base / "kiv-fuzz-plist-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::abort();
    }
    scratch_dir = dir;
    std::atexit(remove_scratch);
    return scratch_dir / "com.kiv.hub.plist";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path file = scratch_file();
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::abort();
    }
    (void)kiv::hub::read_launch_agent(file);
    return 0;
}
