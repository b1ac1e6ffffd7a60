/*
 * Writes JSON values as text in two ways: the indented form turns the library's exception for
 * invalid UTF-8 into a returned failure, while the compact one-line form replaces the bad bytes
 * and carries on.
 */
#include "base/pretty_json.h"

namespace kiv::base {

Result<std::string> pretty_json(const OrderedJson& value) {
    try {
        std::string out = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
        out.push_back('\n');
        return out;
    } catch (const nlohmann::json::type_error&) {
        return fail("path contains invalid UNICODE characters");
    }
}

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace kiv::base
