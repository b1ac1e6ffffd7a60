/*
 * Turns the release manifest's JSON text into a Manifest and names the platform entry this build
 * looks for. Parsing is all or nothing: the first field of a wrong shape ends it with an error, so
 * a caller never gets a half-filled Manifest. Values are checked for their JSON type only; the
 * form of the version, the URL and the signature is judged later by the updater.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include "update/minisign.h"

namespace kiv::update::updater {

namespace {

using json = nlohmann::json;

// A missing key and an explicit null both give an empty optional; any other type is an error, so
// "notes": 5 refuses the whole manifest.
base::Result<std::optional<std::string>> optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::optional<std::string>();
    }
    if (!it->is_string()) {
        return base::fail(std::string("the release manifest's \"") + key + "\" is not a text");
    }
    return std::optional<std::string>(it->get<std::string>());
}

} // namespace

base::Result<Manifest> parse_manifest(std::string_view text) {
    // With exceptions turned off by the false argument, bad input comes back as a discarded value
    // instead of a throw.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        return base::fail("the release manifest is not valid JSON");
    }
    if (!doc.is_object()) {
        return base::fail("the release manifest is not a JSON object");
    }
    Manifest m;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) {
        return base::fail("the release manifest names no version");
    }
    m.version = version->get<std::string>();
    KIV_TRY_LET(notes, optional_text(doc, "notes"));
    m.notes = *notes;
    KIV_TRY_LET(date, optional_text(doc, "pub_date"));
    m.pub_date = *date;
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) {
        return base::fail("the release manifest has no \"platforms\" object");
    }
    // Entries for other platforms are held to the same rules, so one malformed entry refuses the
    // manifest on every machine.
    for (const auto& [key, entry] : platforms->items()) {
        if (!entry.is_object()) {
            return base::fail("the release manifest's platform " + key + " is not an object");
        }
        auto url = entry.find("url");
        auto signature = entry.find("signature");
        if (url == entry.end() || !url->is_string() || signature == entry.end() ||
            !signature->is_string()) {
            return base::fail("the release manifest's platform " + key +
                              " lacks its \"url\" or \"signature\" text");
        }
        PlatformDownload download;
        download.url = url->get<std::string>();
        std::string sig = signature->get<std::string>();
        // The signature file travels in base64; its plain text is taken too.
        if (std::optional<std::string> decoded = decode_base64(sig)) {
            download.signature = std::move(*decoded);
        } else {
            download.signature = std::move(sig);
        }
        m.platforms.emplace(key, std::move(download));
    }
    return m;
}

std::string platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__arm__)
    return "linux-armv7";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__riscv) && __riscv_xlen == 64
    return "linux-riscv64";
#else
    // The updater then finds a download only if the manifest lists this very key.
    return "linux-unknown";
#endif
}

} // namespace kiv::update::updater
