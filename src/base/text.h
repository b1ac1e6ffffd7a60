#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::base {

std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
std::vector<std::string_view> split_lines(std::string_view s);

} // namespace kiv::base
