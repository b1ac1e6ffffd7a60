// open_link's address: the URL parser on any text a page may pass. What it
// accepts it serialises to printable ASCII (the text the system's browser
// is handed), and that serialisation parses to itself.

#include "base/utf8.h"
#include "commands/web_url.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kiv::fuzz::as_text(data, size);
    // Arguments reach the parser as JSON strings: valid UTF-8.
    if (!kiv::base::is_valid_utf8(text)) {
        return 0;
    }
    auto url = kiv::commands::parse_web_url(text);
    if (!url) {
        KIV_FUZZ_REQUIRE(!url.error().empty());
        return 0;
    }
    KIV_FUZZ_REQUIRE(url->scheme == "http" || url->scheme == "https");
    KIV_FUZZ_REQUIRE(!url->host.empty());
    for (char c : url->href) {
        KIV_FUZZ_REQUIRE(c > 0x20 && c < 0x7f);
    }
    auto again = kiv::commands::parse_web_url(url->href);
    KIV_FUZZ_REQUIRE(again.ok());
    KIV_FUZZ_REQUIRE(again->href == url->href);
    KIV_FUZZ_REQUIRE(again->host == url->host && again->port == url->port &&
                     again->path == url->path);
    return 0;
}
