#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kiv::tools {

// Turns the bundler's output folder into the C++ source of the app's asset
// table: every file Brotli-compressed under its URL path, the CSP hashes of
// the script files and of each page's inline scripts.

struct EmbeddedFile {
    std::string key;    // "/" + the path relative to the folder
    std::string brotli; // the file as one Brotli stream
    std::size_t size = 0;
};

struct EmbedPlan {
    std::vector<EmbeddedFile> files;                                              // ordered by key
    std::vector<std::string> script_hashes;                                       // sorted
    std::vector<std::pair<std::string, std::vector<std::string>>> inline_scripts; // by page
};

// "'sha256-" + standard base64 of the SHA-256 of the bytes + "'".
std::string csp_hash(std::string_view bytes);

// The CSP hashes of an HTML page's non-empty inline scripts (script elements
// without a src attribute), in document order.
std::vector<std::string> inline_script_hashes(std::string_view html);

// Reads and compresses every regular file under `dist`. Fails when the
// folder cannot be read or has no index.html.
base::Result<EmbedPlan> plan_embedding(const std::filesystem::path& dist);

// The C++ source that defines kiv::context::embedded_assets().
std::string generate_source(const EmbedPlan& plan);

} // namespace kiv::tools
