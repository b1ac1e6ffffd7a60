/*
 * Cuts a URL down to scheme and authority by plain text search, so a port stays in the result.
 */
#include "platform/url_origin.h"

namespace kiv::platform {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes outside A-Z, UTF-8 ones included, stay as they are.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string url_origin(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) {
        return {};
    }
    auto host_end = url.find_first_of("/?#", colon + 3);
    std::string_view authority =
        url.substr(colon + 3, host_end == std::string_view::npos ? url.npos : host_end - colon - 3);
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return {};
    }
    return lower_ascii(url.substr(0, colon)) + "://" + lower_ascii(authority);
}

} // namespace kiv::platform
