#pragma once

// A release signing key made for one test, and minisign signatures made
// with it, so tests sign releases as the release tooling does.

#include <memory>
#include <string>
#include <string_view>

#include "update/minisign.h"

namespace kiv::update_test {

class TestSigningKey {
public:
    // A fresh Ed25519 key with a random key id.
    TestSigningKey();
    ~TestSigningKey();
    TestSigningKey(const TestSigningKey&) = delete;
    TestSigningKey& operator=(const TestSigningKey&) = delete;

    // The public-key file as minisign writes it.
    std::string public_key_file() const;
    // The updater's `pubkey` setting: the file in base64.
    std::string pubkey_setting() const;
    const update::updater::KeyId& key_id() const { return key_id_; }

    // A signature file for `data` with this trusted comment; `prehashed`
    // signs the BLAKE2b-512 digest ("ED"), otherwise the data ("Ed").
    std::string sign(std::string_view data, std::string_view trusted_comment,
                     bool prehashed = true) const;
    // As sign(), but the key id written into the signature is `claimed`.
    std::string sign_claiming(std::string_view data, std::string_view trusted_comment,
                              bool prehashed, const update::updater::KeyId& claimed) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
    update::updater::KeyId key_id_{};
};

std::string encode_base64(std::string_view bytes);

} // namespace kiv::update_test
