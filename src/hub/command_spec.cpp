/*
 * Prepares what a child is started with: its spawn options, its PATH value and paths as text. The
 * functions keep no state and read neither the disk nor the app's own environment, so their
 * results depend on the arguments alone.
 */
#include "hub/command_spec.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/utf8.h"

namespace kiv::hub {

std::string path_text(const fs::path& path) {
    return base::utf8_lossy(path.native());
}

platform::posix::SpawnOptions command_from_spec(const core::CommandSpec& spec) {
    platform::posix::SpawnOptions o;
    o.program = spec.program;
    o.args = spec.args;
    o.cwd = spec.cwd;
    o.env = spec.env;
    o.in = platform::posix::Stdio::null_device();
    return o;
}

bool is_utf8_locale(std::string_view value) {
    std::string lower(value);
    // Lowers ASCII letters by hand, so the result does not depend on the process's own locale:
    // en_US.UTF-8 becomes en_us.utf-8 and matches.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

// With home /h, path /usr/bin::/bin:/usr/bin and program /opt/x/python the result is
// /opt/x:/h/.local/bin:/usr/bin:/bin.
std::string child_path_value(const fs::path& home, const std::optional<std::string>& path,
                             const std::optional<fs::path>& program) {
    std::vector<std::string> entries;
    // A root path has no parent; a bare name has an empty one, dropped below.
    if (program && program->has_relative_path()) {
        entries.push_back(path_text(program->parent_path()));
    }
    entries.push_back(path_text(home / ".local/bin"));
    const std::string_view source =
        (path && !path->empty()) ? std::string_view(*path) : default_child_path;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = source.find(':', start);
        entries.emplace_back(source.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    // One walk with a set: a PATH of thousands of folders stays cheap.
    std::unordered_set<std::string_view> seen;
    std::string joined;
    // The set holds views into the strings of entries, so that vector must not change from here
    // on.
    for (const std::string& e : entries) {
        // An empty PATH entry would mean the current folder. Of repeated entries the first keeps
        // its place.
        if (e.empty() || !seen.insert(e).second) {
            continue;
        }
        if (!joined.empty()) {
            joined.push_back(':');
        }
        joined += e;
    }
    return joined;
}

} // namespace kiv::hub
