#include "platform/posix/entropy.h"

#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace kiv::platform::posix {

std::optional<std::string> random_hex(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    std::size_t done = 0;
    // getentropy serves at most 256 bytes a call.
    while (done < n) {
        const std::size_t chunk = std::min<std::size_t>(256, n - done);
        if (::getentropy(bytes.data() + done, chunk) != 0) {
            return std::nullopt;
        }
        done += chunk;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

} // namespace kiv::platform::posix
