#pragma once

#include <string>
#include <string_view>

namespace kiv::platform {

std::string lower_ascii(std::string_view text);

// "scheme://host" of a URL, lower-cased; empty when the URL has no
// authority or the authority carries user information, so such a URL never
// counts as the app's own content.
std::string url_origin(std::string_view url);

} // namespace kiv::platform
