// The hub's HTTP answers: the strict reader of the signed POST and the
// lenient one of the supervisor's GET requests, on any bytes a peer on the
// loopback port could send (up to the client's cap).

#include "fuzz_check.h"
#include "hub/decimal.h"
#include "hub/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = kiv::fuzz::as_text(data, size);
    if (bytes.size() > kiv::hub::answer_cap) {
        return 0;
    }
    auto answer = kiv::hub::parse_http_answer(bytes);
    if (answer) {
        KIV_FUZZ_REQUIRE(answer->body.size() <= bytes.size());
        // A declared length is the body's length, never more than arrived.
        if (auto length = kiv::hub::find_header(answer->headers, "content-length")) {
            const auto n = kiv::hub::parse_decimal(*length, UINT64_MAX);
            KIV_FUZZ_REQUIRE(n && *n == answer->body.size());
        }
    } else {
        KIV_FUZZ_REQUIRE(!answer.error().empty());
    }
    (void)kiv::hub::read_json_answer(bytes);
    return 0;
}
