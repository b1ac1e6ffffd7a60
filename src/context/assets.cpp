/*
 * Serves files from the embedded table and names the script digests that go with a page. A lookup
 * finds the entry by binary search, decompresses its Brotli stream into a new string and adds a
 * media type chosen from the key's extension. The table is only read, and the digests returned are
 * views into its data, so that data must outlive them.
 */
#include "context/assets.h"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <cstdint>
#include <utility>

namespace kiv::context {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> media_types = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".txt", "text/plain; charset=utf-8"},
}};

} // namespace

// Only the last extension of the last path segment counts, and case matters: "/assets/app.min.js"
// is matched as ".js", while ".JS" falls through to the generic type.
std::string_view content_type_for(std::string_view path) {
    // Without a slash, rfind returns npos, and adding 1 wraps it to 0, so the whole path is taken
    // as the name.
    std::string_view name = path.substr(path.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = name.substr(dot);
        for (const auto& [known, type] : media_types) {
            if (known == extension) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

base::Result<std::string> decompress_brotli(std::span<const unsigned char> stream,
                                            std::size_t size) {
    // One spare byte tells a stream that is longer than recorded from one
    // that fits exactly.
    std::string bytes(size + 1, '\0');
    // The decoder reads this as the buffer's capacity and overwrites it with the number of bytes
    // it produced.
    std::size_t decoded = bytes.size();
    BrotliDecoderResult result = BrotliDecoderDecompress(
        stream.size(), stream.data(), &decoded, reinterpret_cast<std::uint8_t*>(bytes.data()));
    // For a recorded size of 100 the buffer holds 101 bytes, so streams that decode to 99 or 101
    // bytes both end here.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
        (result == BROTLI_DECODER_RESULT_SUCCESS && decoded != size)) {
        return base::fail("the embedded file does not decode to its recorded size of " +
                          std::to_string(size) + " bytes");
    }
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return base::fail("the embedded file is not a valid Brotli stream");
    }
    // Drops the spare byte, which the checks above have shown to be unused.
    bytes.resize(size);
    return bytes;
}

std::optional<Asset> find_asset(const AssetTable& table, std::string_view path) {
    // The binary search relies on the entries being sorted by key in byte order; an entry out of
    // place could be missed.
    auto entry =
        std::lower_bound(table.entries.begin(), table.entries.end(), path,
                         [](const AssetEntry& e, std::string_view key) { return e.key < key; });
    // lower_bound gives the first key not less than the path, which may be a different key, so
    // equality is checked as well.
    if (entry == table.entries.end() || entry->key != path) {
        return std::nullopt;
    }
    auto bytes = decompress_brotli(entry->brotli, entry->size);
    if (!bytes) {
        return std::nullopt;
    }
    return Asset{std::move(bytes).value(), content_type_for(entry->key)};
}

std::vector<std::string_view> page_digests(const AssetTable& table, std::string_view path) {
    std::vector<std::string_view> digests(table.script_hashes.begin(), table.script_hashes.end());
    // A path without an entry here still gets the digests of the script files.
    for (const InlineScripts& page : table.inline_scripts) {
        if (page.page == path) {
            digests.insert(digests.end(), page.hashes.begin(), page.hashes.end());
        }
    }
    return digests;
}

} // namespace kiv::context
