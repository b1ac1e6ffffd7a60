#pragma once

// minisign public keys and signatures, and their verification with Ed25519
// (OpenSSL). Both signature forms are read: "Ed" signs the file itself,
// "ED" (prehashed) signs its BLAKE2b-512 digest. Every signature also
// carries a trusted comment, covered by a second, global signature.
//
// Files, as the minisign tool writes them:
//   public key: "untrusted comment: ...\n" + base64("Ed" + key id (8) +
//               key (32)) + "\n"
//   signature:  "untrusted comment: ...\n" + base64(algorithm (2) + key id
//               (8) + signature (64)) + "\ntrusted comment: <text>\n" +
//               base64(global signature (64)) + "\n"
// The global signature is over the 64 signature bytes followed by the
// trusted comment's text.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::update::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    // "ED": the signature is over the BLAKE2b-512 digest of the file.
    bool prehashed = false;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 (RFC 4648, padded); blanks at either end are ignored.
std::optional<std::string> decode_base64(std::string_view text);

// The key id as minisign shows it: 16 upper-case hex digits.
std::string key_id_text(const KeyId& id);

// A public-key file's text, or its key line alone.
base::Result<PublicKey> parse_public_key(std::string_view text);
// The updater's `pubkey` setting: the public-key file encoded once more in
// base64.
base::Result<PublicKey> decode_public_key_setting(std::string_view setting);

// A signature file's text.
base::Result<Signature> parse_signature(std::string_view text);

// Checks what can be checked before the signed file is at hand: the key id
// names `key`, and the trusted comment carries its global signature by it.
base::Status verify_key_and_comment(const PublicKey& key, const Signature& signature);

// Checks the signature of `data` and the global signature of the trusted
// comment.
base::Status verify_signature(const PublicKey& key, const Signature& signature,
                              std::string_view data);
// The same for a file's contents, read from `path` without holding it in
// memory: the prehashed form is hashed in pieces, the older form (which
// signs the file in one piece) is mapped.
base::Status verify_file_signature(const PublicKey& key, const Signature& signature,
                                   const std::filesystem::path& path);

// The value of a "<name>:<value>" field of a trusted comment (fields are
// separated by tabs or blanks), or none.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

} // namespace kiv::update::updater
