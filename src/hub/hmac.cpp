/*
 * Computes HMAC-SHA-256 codes with OpenSSL's EVP_MAC and checks the code that comes with an
 * answer. The constructor sets the key, update feeds bytes in order, and finish takes the result
 * once. A failure at any of these steps is remembered and surfaces as an empty result from finish.
 * The proof check builds its expected code through hmac_start, so both share one byte layout.
 */
#include "hub/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace kiv::hub {

// `ok` is true only from a successful init until the first failure or the finish.
struct Hmac::State {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
    bool ok = false;

    ~State() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
};

Hmac::Hmac(std::string_view key) : state_(std::make_unique<State>()) {
    state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (state_->mac == nullptr) {
        return;
    }
    state_->ctx = EVP_MAC_CTX_new(state_->mac);
    if (state_->ctx == nullptr) {
        return;
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // EVP_MAC_init reads a null key as "no key given", so an empty key goes in as a valid pointer
    // with length 0.
    static const unsigned char empty = 0;
    const auto* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    state_->ok = EVP_MAC_init(state_->ctx, k, key.size(), params) == 1;
}

Hmac::~Hmac() = default;
Hmac::Hmac(Hmac&&) noexcept = default;

void Hmac::update(std::string_view bytes) {
    if (state_ && state_->ok && !bytes.empty()) {
        state_->ok =
            EVP_MAC_update(state_->ctx, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) == 1;
    }
}

std::optional<Mac> Hmac::finish() {
    Mac out{};
    std::size_t len = 0;
    if (!state_ || !state_->ok || EVP_MAC_final(state_->ctx, out.data(), &len, out.size()) != 1 ||
        len != out.size()) {
        state_->ok = false;
        return std::nullopt;
    }
    // The context is spent after the final step; with the flag cleared, a second finish returns
    // nothing.
    state_->ok = false;
    return out;
}

Hmac hmac_start(std::string_view key, std::string_view label, const std::vector<std::string>& parts,
                std::optional<std::string_view> body) {
    Hmac h(key);
    h.update(label);
    for (const std::string& part : parts) {
        h.update("|");
        h.update(part);
    }
    // A body that is present but empty still adds its separator: label "resp" and part "n" give
    // "resp|n|" with an empty body and "resp|n" with none.
    if (body) {
        h.update("|");
        h.update(*body);
    }
    return h;
}

std::string lower_hex(const Mac& mac) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : mac) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

bool verify_answer_proof(std::string_view key, std::string_view nonce, std::string_view path,
                         std::uint16_t status, std::string_view body, std::string_view proof) {
    if (proof.size() != 64) {
        return false;
    }
    Mac given{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = proof[i];
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            return false;
        }
        // Two digits fill one byte, high half first: "3f" gives 3, then 3 << 4 | 15 = 63. The
        // length check above keeps i / 2 within 0 to 31.
        given[i / 2] = static_cast<unsigned char>(given[i / 2] << 4 | v);
    }
    auto expected =
        hmac_start(key, "resp",
                   {std::string(nonce), "POST", std::string(path), std::to_string(status)}, body)
            .finish();
    return expected && CRYPTO_memcmp(given.data(), expected->data(), given.size()) == 0;
}

} // namespace kiv::hub
