#pragma once

// The compact JSON form of the Snapshot: the payload of the snapshot event
// and the reply of the commands that change state.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/snapshot.h"

namespace kiv::core {

// Appends the snapshot's JSON to `out`. Fails only when a path of the hub
// settings is not valid UTF-8; `out` is then left as it was.
base::Status serialize_snapshot(const Snapshot& snapshot, std::string& out);
void serialize_updates(const UpdatesView& updates, std::string& out);
void serialize_files(const FilesView& files, std::string& out);

// A JSON string: `"` and `\` escaped, the usual short escapes for
// \b \t \n \f \r, \u00xx for the other control characters, everything
// else (U+007F and non-ASCII included) as it is. Invalid UTF-8 is
// replaced, so the output is always a valid document.
void append_json_string(std::string& out, std::string_view text);
// A 64-bit float as the shortest text that reads back as the same value,
// with ".0" after a whole value; `null` when it is not finite.
void append_json_double(std::string& out, double value);
// A JSON value with object keys in ascending byte order.
void append_json_value(std::string& out, const nlohmann::json& value);

} // namespace kiv::core
