// settings.json: the reader never fails on bytes, and what it accepts the
// writer writes back so that reading it again gives the same settings.

#include "base/utf8.h"
#include "core/settings.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = kiv::fuzz::as_text(data, size);
    auto parsed = kiv::core::parse_settings(bytes);
    if (!parsed) {
        KIV_FUZZ_REQUIRE(!parsed.error().empty());
        return 0;
    }
    // The loader hands the reader valid UTF-8 only.
    if (!kiv::base::is_valid_utf8(bytes)) {
        return 0;
    }
    auto text = kiv::core::settings_file_text(*parsed);
    KIV_FUZZ_REQUIRE(text.ok());
    auto again = kiv::core::parse_settings(*text);
    KIV_FUZZ_REQUIRE(again.ok());
    KIV_FUZZ_REQUIRE(*again == *parsed);
    return 0;
}
