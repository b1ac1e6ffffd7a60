#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace kiv::base {

using OrderedJson = nlohmann::ordered_json;

// The layout of every JSON file the app writes: two-space indentation, one
// member per line, "{}" for an empty object, UTF-8 kept as it is, and a
// final line feed. Text that is not valid UTF-8 cannot be written.
Result<std::string> pretty_json(const OrderedJson& value);

// Compact JSON for pages and logs: invalid UTF-8 becomes U+FFFD instead of
// failing, because such texts may come from outside.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const OrderedJson& value);

} // namespace kiv::base
