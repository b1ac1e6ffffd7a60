// What the assistant prints to the wizard's short runs (the version probe
// and the setup status command) and as a line of a step. The first byte
// gives the exit status. No output may crash the judges, the texts they
// make stay valid UTF-8 and no line passes for the runner's own events.

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "hub/captured.h"
#include "wizard/status.h"
#include "wizard/step_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text = kiv::fuzz::as_text(data + 1, size - 1);
    kiv::hub::CapturedOutput output;
    // Exit code 0, 1 or 2, or death by SIGKILL.
    const int pick = data[0] % 4;
    output.status = pick == 3 ? 9 : pick << 8;
    const auto half = text.size() / 2;
    output.out = std::string(data[0] & 4 ? text : text.substr(0, half));
    output.err = std::string(data[0] & 4 ? std::string_view{} : text.substr(half));

    auto version = kiv::hub::parse_core_version(output);
    KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(version ? *version : version.error()));

    auto status = kiv::wizard::judge_setup_status(output);
    if (const auto* error = std::get_if<kiv::wizard::SetupStatusError>(&status)) {
        KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(error->message));
    }

    // A step's output line: one JSON object, and never one of the
    // runner's own events unless it is the text event of the line.
    const std::string line = kiv::base::utf8_lossy(text);
    if (auto event = kiv::wizard::stdout_event(line)) {
        const auto value = nlohmann::json::parse(*event, nullptr, false);
        KIV_FUZZ_REQUIRE(value.is_object());
        const auto name = value.find("event");
        if (name != value.end() && name->is_string() &&
            (*name == "ended" || *name == "stderr" || *name == "text")) {
            KIV_FUZZ_REQUIRE(*name == "text" && value.size() == 2 && value["line"].is_string());
        }
    }
    return 0;
}
