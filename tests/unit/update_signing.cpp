/*
 * Makes minisign key files and signature files with OpenSSL, for tests that need releases signed
 * by a key of their own. The constructor draws a key pair and a key id; public_key_file() and
 * sign_claiming() wrap raw Ed25519 output in minisign's text layout, and sign() is sign_claiming()
 * with the key's own id. An OpenSSL call that fails ends in a std::runtime_error.
 */
#include "unit/update_signing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace kiv::update_test {

namespace {

// Ed25519 does its own hashing, so no digest is named and the message goes in with one call. The
// context is freed before the result is looked at, so the throw leaks nothing.
std::string raw_sign(EVP_PKEY* key, std::string_view message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    std::size_t size = sizeof sig;
    const bool ok =
        ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || size != 64) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return std::string(reinterpret_cast<const char*>(sig), 64);
}

std::string blake2b512(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, EVP_blake2b512(), nullptr) != 1) {
        throw std::runtime_error("BLAKE2b failed");
    }
    return std::string(reinterpret_cast<const char*>(out), size);
}

} // namespace

struct TestSigningKey::Key {
    EVP_PKEY* pkey = nullptr;
    // EVP_PKEY_free accepts null. When the constructor throws, the key_ member is already built,
    // so this runs then too, with or without a key.
    ~Key() { EVP_PKEY_free(pkey); }
};

std::string encode_base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. 42 bytes give 4 * 14 + 1 = 57; the call returns 56, and the resize
    // drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TestSigningKey::TestSigningKey() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key_->pkey || RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) != 1) {
        throw std::runtime_error("the test key could not be made");
    }
}

// Defined here because the unique_ptr needs the complete Key, which the header only declares.
TestSigningKey::~TestSigningKey() = default;

std::string TestSigningKey::public_key_file() const {
    unsigned char pub[32];
    std::size_t size = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key_->pkey, pub, &size) != 1 || size != 32) {
        throw std::runtime_error("the test key has no public half");
    }
    // Two letters, the key id and the 32 key bytes, encoded together as one line.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(pub), 32);
    return "untrusted comment: minisign public key " + update::updater::key_id_text(key_id_) +
           "\n" + encode_base64(raw) + "\n";
}

std::string TestSigningKey::pubkey_setting() const {
    return encode_base64(public_key_file());
}

std::string TestSigningKey::sign(std::string_view data, std::string_view trusted_comment,
                                 bool prehashed) const {
    return sign_claiming(data, trusted_comment, prehashed, key_id_);
}

std::string TestSigningKey::sign_claiming(std::string_view data, std::string_view trusted_comment,
                                          bool prehashed,
                                          const update::updater::KeyId& claimed) const {
    const std::string signature =
        prehashed ? raw_sign(key_->pkey, blake2b512(data)) : raw_sign(key_->pkey, data);
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(claimed.data()), claimed.size());
    raw += signature;
    // The second signature covers the first one and the trusted comment, so neither can be
    // exchanged alone. The key id is in neither, which is why a claimed id leaves both signatures
    // as they were.
    const std::string global = raw_sign(key_->pkey, signature + std::string(trusted_comment));
    return "untrusted comment: signature from minisign secret key\n" + encode_base64(raw) +
           "\ntrusted comment: " + std::string(trusted_comment) + "\n" + encode_base64(global) +
           "\n";
}

} // namespace kiv::update_test
