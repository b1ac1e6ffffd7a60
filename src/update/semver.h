#pragma once

// Semantic versions (2.0.0) as the updater compares them: a release is
// offered only when its version comes after the running one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv::update::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // The pre-release identifiers ("rc", "1" of "1.0.0-rc.1"); empty for a
    // release.
    std::vector<std::string> pre_release;
    // The build metadata after "+"; it plays no part in the order.
    std::string build;
};

// Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; a leading "v" is allowed, as
// release tags often carry one.
base::Result<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` comes before, with or after `b` in
// semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

} // namespace kiv::update::updater
