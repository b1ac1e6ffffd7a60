#pragma once

// The release manifest (latest.json on the download site):
//
//   {
//     "version": "0.6.0",
//     "notes": "…",                       optional
//     "pub_date": "2026-12-01T12:00:00Z",  optional
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://…/kiv-app",
//         "signature": "<the minisign signature file, in base64>"
//       }
//     }
//   }
//
// Each platform's download is the program file itself; its signature's
// trusted comment names the version it was signed for as "version:<v>".

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::update::updater {

struct PlatformDownload {
    std::string url;
    // The signature file's text (decoded when the manifest carries it in
    // base64, as it does).
    std::string signature;
};

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformDownload> platforms;
};

base::Result<Manifest> parse_manifest(std::string_view text);

// This build's key in "platforms": "linux-" and the machine ("x86_64",
// "aarch64", "armv7", "i686", "riscv64").
std::string platform_key();

} // namespace kiv::update::updater
