// What the assistant prints to the wizard's short runs: the version probe
// and the setup status command. The first byte gives the exit status. No
// output may crash the judges, and the texts they make stay valid UTF-8.

#include "base/utf8.h"
#include "fuzz_check.h"
#include "wizard/captured.h"
#include "wizard/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text = kiv::fuzz::as_text(data + 1, size - 1);
    kiv::wizard::CapturedOutput output;
    // Exit code 0, 1 or 2, or death by SIGKILL.
    const int pick = data[0] % 4;
    output.status = pick == 3 ? 9 : pick << 8;
    const auto half = text.size() / 2;
    output.out = std::string(data[0] & 4 ? text : text.substr(0, half));
    output.err = std::string(data[0] & 4 ? std::string_view{} : text.substr(half));

    auto version = kiv::wizard::parse_core_version(output);
    KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(version ? *version : version.error()));

    auto status = kiv::wizard::judge_setup_status(output);
    if (const auto* error = std::get_if<kiv::wizard::SetupStatusError>(&status)) {
        KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(error->message));
    }
    return 0;
}
