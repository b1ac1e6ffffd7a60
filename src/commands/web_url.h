#pragma once

// Web addresses as browsers read them: the URL Standard's parser for the
// two schemes the app hands to the system's browser (http and https). The
// address that is opened is the parser's serialisation, never the page's
// text, so what the browser gets is exactly what was checked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::commands {

struct WebUrl {
    std::string scheme; // "http" or "https"
    std::string username;
    std::string password;
    std::string host; // a domain in ASCII, an IPv4 address or "[<IPv6>]"; never empty
    std::optional<std::uint16_t> port; // none for the scheme's default port
    std::string path;                  // serialised, starting with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string href; // the whole address, serialised
};

// Parses `input` as an absolute URL (no base) with the URL Standard's
// basic parser. Fails for every text the standard rejects and for every
// scheme other than http and https, which are not parsed further.
base::Result<WebUrl> parse_web_url(std::string_view input);

} // namespace kiv::commands
