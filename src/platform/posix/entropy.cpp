/*
 * Draws bytes from getentropy and spells them as hex; `random_hex` wraps `random_hex_checked` and
 * drops its error text.
 */
#include "platform/posix/entropy.h"

#include <unistd.h>

#include <cerrno>
#include <sys/random.h>
#include <vector>

#include "platform/posix/files.h"

namespace kiv::platform::posix {

std::optional<std::string> random_hex(std::size_t n) {
    auto hex = random_hex_checked(n);
    if (!hex) {
        return std::nullopt;
    }
    return std::move(*hex);
}

base::Result<std::string> random_hex_checked(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    std::size_t done = 0;
    // getentropy serves at most 256 bytes a call.
    while (done < n) {
        // A larger request fails outright, so 600 bytes are fetched as 256, 256 and 88; with `n` 0
        // the source is not asked.
        const std::size_t chunk = std::min<std::size_t>(256, n - done);
        if (::getentropy(bytes.data() + done, chunk) != 0) {
            return base::fail("no randomness for a nonce: " + os_error(errno));
        }
        done += chunk;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : bytes) {
        // The high half goes first, so the byte 0x3f becomes "3f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

} // namespace kiv::platform::posix
