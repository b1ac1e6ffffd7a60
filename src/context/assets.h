#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv::context {

// The built front end, embedded in the program: every file of the bundler's
// output, Brotli-compressed, under its URL path. The table itself is
// generated when the app is built (tools/embed_assets).

struct AssetEntry {
    // The file's URL path with a leading "/", as "/index.html" or
    // "/assets/Panel-<tag>.css".
    std::string_view key;
    // The file's bytes as one Brotli stream.
    std::span<const unsigned char> brotli;
    // The length of the file's plain bytes.
    std::size_t size = 0;
};

// The hashes of one HTML page's inline scripts.
struct InlineScripts {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

struct AssetTable {
    // Ordered by key (byte order), keys unique.
    std::span<const AssetEntry> entries;
    // "'sha256-<base64>'" of every script file, in ascending byte order.
    std::span<const std::string_view> script_hashes;
    // One entry per HTML page, ordered by page.
    std::span<const InlineScripts> inline_scripts;
};

struct Asset {
    std::string bytes;
    std::string_view content_type;
};

// Looks the request path up by exact key and decompresses the file. A miss,
// or an entry whose stream does not decode to its recorded size, yields
// nothing: there is no fallback to another file.
std::optional<Asset> find_asset(const AssetTable& table, std::string_view path);

// The script sources a page's policy must allow: every entry of the script
// hash list, then the page's inline-script hashes.
std::vector<std::string_view> page_digests(const AssetTable& table, std::string_view path);

// The media type served for a path, by its extension.
std::string_view content_type_for(std::string_view path);

// Decodes one Brotli stream that must yield exactly `size` bytes.
base::Result<std::string> decompress_brotli(std::span<const unsigned char> stream,
                                            std::size_t size);

} // namespace kiv::context
