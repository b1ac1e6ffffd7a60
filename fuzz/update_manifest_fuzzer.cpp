// What the release site serves: the manifest, and the public key and
// signature files read from it. The first byte picks the reader. No input
// may crash a reader, and a signature that parses must never verify
// against a key that did not make it.

#include <array>
#include <openssl/evp.h>
#include <string>

#include "fuzz_check.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace up = kiv::update::updater;

namespace {

// A real Ed25519 key from a fixed seed (id 1..8): a signature for it cannot
// be made up, so none may verify.
up::PublicKey made_key() {
    const std::array<std::uint8_t, 32> seed{7, 7, 7};
    EVP_PKEY* pkey =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    KIV_FUZZ_REQUIRE(pkey != nullptr);
    up::PublicKey key;
    std::size_t length = key.key.size();
    KIV_FUZZ_REQUIRE(EVP_PKEY_get_raw_public_key(pkey, key.key.data(), &length) == 1);
    EVP_PKEY_free(pkey);
    for (std::uint8_t i = 0; i < 8; ++i) {
        key.key_id[i] = static_cast<std::uint8_t>(i + 1);
    }
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text = kiv::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        (void)up::parse_manifest(text);
        break;
    case 1:
        (void)up::parse_public_key(text);
        (void)up::decode_public_key_setting(text);
        break;
    case 2: {
        static const up::PublicKey key = made_key();
        auto signature = up::parse_signature(text);
        if (signature) {
            KIV_FUZZ_REQUIRE(!up::verify_signature(key, *signature, "payload").ok());
        }
        break;
    }
    default: {
        const auto cut = text.find('\n');
        if (cut != std::string_view::npos) {
            (void)up::trusted_comment_field(text.substr(0, cut), text.substr(cut + 1));
        }
        break;
    }
    }
    return 0;
}
