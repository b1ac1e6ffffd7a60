// The output of `kiv hub status --json`, read into where the hub keeps its
// files. The first byte picks which of the status command's variables are
// set, since the defaults come from them.

#include <map>
#include <string>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "hub/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::map<std::string, std::string> env;
    if (data[0] & 1) {
        env["HOME"] = "/home/me";
    }
    if (data[0] & 2) {
        env["KIV_DATA_DIR"] = "/srv/kiv data";
    }
    // The status command's output is decoded before it is read.
    const std::string output = kiv::base::utf8_lossy(kiv::fuzz::as_text(data + 1, size - 1));
    auto resolved = kiv::hub::read_status_answer(output, env);
    if (!resolved) {
        KIV_FUZZ_REQUIRE(!resolved.error().empty());
        return 0;
    }
    return 0;
}
