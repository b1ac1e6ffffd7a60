// state.json: as settings.json, read, written back and read again.

#include "base/utf8.h"
#include "core/runtime_state.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = kiv::fuzz::as_text(data, size);
    auto parsed = kiv::core::parse_runtime_state(bytes);
    if (!parsed) {
        KIV_FUZZ_REQUIRE(!parsed.error().empty());
        return 0;
    }
    // The reader may accept bytes that are not valid UTF-8; those runs end here, because the round
    // trip below is only required for valid text.
    if (!kiv::base::is_valid_utf8(bytes)) {
        return 0;
    }
    auto text = kiv::core::runtime_state_text(*parsed);
    KIV_FUZZ_REQUIRE(text.ok());
    auto again = kiv::core::parse_runtime_state(*text);
    KIV_FUZZ_REQUIRE(again.ok());
    // Comparing values rather than texts lets the input differ in layout from the writer's output.
    KIV_FUZZ_REQUIRE(*again == *parsed);
    return 0;
}
