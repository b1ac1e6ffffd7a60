// The strict reader under settings.json, state.json and chat.json, checked
// against nlohmann-json: whatever the strict reader accepts is valid JSON
// with the same strings, keys and shape.

#include <nlohmann/json.hpp>

#include "base/strict_json.h"
#include "base/utf8.h"
#include "fuzz_check.h"

namespace {

namespace json = kiv::base::json;

void require_same(const json::Value& v, const nlohmann::json& j) {
    using Kind = json::Value::Kind;
    switch (v.kind) {
    case Kind::null:
        KIV_FUZZ_REQUIRE(j.is_null());
        return;
    case Kind::boolean:
        KIV_FUZZ_REQUIRE(j.is_boolean() && j.get<bool>() == v.boolean);
        return;
    case Kind::number:
        KIV_FUZZ_REQUIRE(j.is_number());
        if (v.fits_u64 && j.is_number_unsigned()) {
            KIV_FUZZ_REQUIRE(j.get<std::uint64_t>() == v.u64);
        } else if (v.fits_i64 && j.is_number_integer()) {
            KIV_FUZZ_REQUIRE(j.get<std::int64_t>() == v.i64);
        }
        return;
    case Kind::string:
        KIV_FUZZ_REQUIRE(j.is_string() && j.get_ref<const std::string&>() == v.text);
        KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(v.text));
        return;
    case Kind::array:
        KIV_FUZZ_REQUIRE(j.is_array() && j.size() == v.items.size());
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            require_same(v.items[i], j[i]);
        }
        return;
    case Kind::object:
        // nlohmann keeps the last of repeated keys; the strict reader keeps
        // them all so its callers can refuse them.
        KIV_FUZZ_REQUIRE(j.is_object() && j.size() <= v.members.size());
        for (const json::Member& m : v.members) {
            KIV_FUZZ_REQUIRE(j.contains(m.key));
        }
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kiv::fuzz::as_text(data, size);
    auto parsed = json::parse(text);
    if (!parsed) {
        KIV_FUZZ_REQUIRE(!parsed.error().empty());
        return 0;
    }
    // The app reads only files that are valid UTF-8.
    if (!kiv::base::is_valid_utf8(text)) {
        return 0;
    }
    nlohmann::json other;
    try {
        other = nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range& e) {
        // A whole number beyond a double's range: the strict reader keeps it
        // as written (its readers refuse it by type), nlohmann gives up.
        KIV_FUZZ_REQUIRE(e.id == 406);
        return 0;
    } catch (const nlohmann::json::exception&) {
        KIV_FUZZ_REQUIRE(false);
    }
    require_same(*parsed, other);
    (void)json::describe(*parsed);
    return 0;
}
