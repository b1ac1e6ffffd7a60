#pragma once

// nlohmann-json parses any nesting without recursion, but copies, compares
// and writes values recursively. A document from outside nested a few
// hundred thousand levels deep (a 1 MiB answer can be) would overflow the
// stack wherever it is used after parsing, so readers of outside JSON
// refuse documents nested deeper than the app's own strict reader allows.

#include <cstddef>
#include <string_view>

namespace kiv::base {

inline constexpr std::size_t json_depth_limit = 128;

// Whether no array or object in `text` opens deeper than `limit` levels.
// Meant for JSON text; for anything else the answer means nothing (and the
// parser refuses it anyway).
bool json_depth_within(std::string_view text, std::size_t limit = json_depth_limit);

} // namespace kiv::base
