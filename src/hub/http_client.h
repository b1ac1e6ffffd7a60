#pragma once

// The client of the hub's local HTTP/1.1 interface on 127.0.0.1: one
// exchange per connection, a hard time limit for the whole exchange, a cap
// on the answer's size, a lenient reader for the supervisor's GET requests
// and a strict one for the signed POST.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kiv::hub {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer read by the strict reader.
struct HttpAnswer {
    std::uint16_t status = 0;
    Headers headers; // in the order received, names and values trimmed
    std::string body;
};

inline constexpr std::size_t answer_cap = 1048576;
inline constexpr std::size_t read_piece = 8192;
inline constexpr std::chrono::milliseconds get_limit{800};
inline constexpr std::chrono::seconds post_limit{5};

// A limit as the error texts write it: "800ms", "5s", "20s".
std::string compact_duration(std::chrono::nanoseconds d);

// Connects to 127.0.0.1 at `port`, sends `request` and reads until the peer
// closes, all within `limit`. The answer's bytes (at most 1 MiB; anything
// beyond is not read), or the error text.
base::Result<std::string> http_exchange(std::uint16_t port, std::string_view request,
                                        std::chrono::nanoseconds limit);

// GET of a JSON document with the 0.8 s limit: the value of a status 200
// answer whose body is JSON, nothing on any failure.
std::optional<nlohmann::json> get_hub_json(std::uint16_t port, std::string_view path);

// The lenient reading of get_hub_json, on bytes already received.
std::optional<nlohmann::json> read_json_answer(std::string_view bytes);

// The strict reader; the error text says what is wrong with the answer.
base::Result<HttpAnswer> parse_http_answer(std::string_view bytes);

// The first header with this name, letter case ignored.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

} // namespace kiv::hub
