// chat.json: read, written back in the writer's layout and read again.

#include "base/pretty_json.h"
#include "base/utf8.h"
#include "core/runtime_state.h"
#include "core/settings.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = kiv::fuzz::as_text(data, size);
    auto parsed = kiv::core::parse_chat_settings(bytes);
    if (!parsed) {
        KIV_FUZZ_REQUIRE(!parsed.error().empty());
        return 0;
    }
    if (!kiv::base::is_valid_utf8(bytes)) {
        return 0;
    }
    // The fields as write_chat_settings lays them out (it only adds the file).
    kiv::base::OrderedJson j = kiv::base::OrderedJson::object();
    j["kiv_home"] = kiv::core::optional_path_json(parsed->kiv_home);
    j["python"] = kiv::core::optional_path_json(parsed->python);
    auto text = kiv::base::pretty_json(j);
    KIV_FUZZ_REQUIRE(text.ok());
    auto again = kiv::core::parse_chat_settings(*text);
    KIV_FUZZ_REQUIRE(again.ok());
    KIV_FUZZ_REQUIRE(*again == *parsed);
    return 0;
}
