#pragma once

// The updater's way to the download site: HTTPS GET with libcurl, the
// server's certificate checked against the system's trust store, redirects
// followed only to HTTPS.

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"

namespace kiv::update::updater {

struct FetchOptions {
    // Lets plain http to the loopback host through (127.0.0.1, [::1],
    // localhost): only tests set it, to serve releases from a local server.
    bool allow_loopback_http = false;
    std::string user_agent = "kiv";
    std::chrono::seconds connect_timeout{30};
    // The whole transfer, from the first connection attempt to the last
    // byte; zero for no limit.
    std::chrono::seconds total_timeout{0};
    // A transfer that moves fewer than low_speed_bytes a second, on average
    // over low_speed_time, ends: a server that trickles cannot hold it open.
    std::size_t low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{60};
    // The most bytes the answer may have.
    std::size_t max_bytes = 1 << 20;
};

// Whether `url` may be fetched: https, or with allow_loopback_http a plain
// http address of the loopback host. The error names the address.
base::Status check_fetch_url(const std::string& url, const FetchOptions& options);

// GETs `url` and returns the answer's body; an answer other than 2xx is a
// failure.
base::Result<std::string> fetch_to_memory(const std::string& url, const FetchOptions& options);

// GETs `url` and writes the body to `fd` (from its current offset).
base::Status fetch_to_fd(const std::string& url, int fd, const FetchOptions& options);

} // namespace kiv::update::updater
