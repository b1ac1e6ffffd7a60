#pragma once

// HMAC-SHA-256 in the layout the hub and the app agree on: a label, then
// "|" and each part, then optionally "|" and a body.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::hub {

using Mac = std::array<unsigned char, 32>;

class Hmac {
public:
    explicit Hmac(std::string_view key);
    ~Hmac();
    Hmac(Hmac&&) noexcept;
    Hmac& operator=(Hmac&&) = delete;
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    void update(std::string_view bytes);
    // The 32-byte code, or nothing when the crypto library failed.
    std::optional<Mac> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Hmac hmac_start(std::string_view key, std::string_view label, const std::vector<std::string>& parts,
                std::optional<std::string_view> body);

std::string lower_hex(const Mac& mac);

// Checks the answer's proof header: exactly 64 lower-case hex digits equal
// to the code over "resp|nonce|POST|path|status|body", compared without
// stopping at the first difference.
bool verify_answer_proof(std::string_view key, std::string_view nonce, std::string_view path,
                         std::uint16_t status, std::string_view body, std::string_view proof);

} // namespace kiv::hub
