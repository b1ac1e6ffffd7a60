/*
 * Reads minisign public keys and signatures and checks them with OpenSSL's Ed25519. Text is split
 * into lines, the base64 lines are decoded, and the bytes are copied from fixed offsets once their
 * total length is known to be right. Verification has two steps: the key id and trusted comment
 * first, then the data, either as its BLAKE2b-512 digest or whole. Both functions that verify data
 * run the first step themselves, so callers may skip it, or run it early before a download. No
 * state is kept between calls.
 */
#include "update/minisign.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "platform/posix/files.h"
#include "platform/posix/unique_fd.h"

namespace kiv::update::updater {

namespace posix = platform::posix;

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The blank at the end belongs to the prefix, so that what follows it is exactly the text the
// global signature covers.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Lets unique_ptr release the OpenSSL object on every return path, early failures included.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Tells whether the 64 bytes at `sig` sign `message` under `key`. A failure inside OpenSSL gives
// the same false as a wrong signature, so nothing passes because a check could not be carried out.
bool ed25519_verify(const PublicKey& key, const std::uint8_t* sig, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) {
        return false;
    }
    // No digest is named because Ed25519 does its own hashing. OpenSSL offers it only as a single
    // call over the whole message, which is why the older signature form needs the file in one
    // piece.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    // Failure may be reported as 0 or as a negative number, so a plain truth test would take some
    // errors for success; only 1 counts.
    return EVP_DigestVerify(ctx.get(), sig, 64,
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Hashes what `feed` hands over, in pieces.
class Blake2b512 {
public:
    Blake2b512() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) == 1;
    }
    void update(const void* data, std::size_t size) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
    }
    // Call this once, after the last update, as it finalizes the context. The digest is 64 raw
    // bytes, not hex, which is the form that gets signed.
    std::optional<std::string> finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &size) != 1 || size != 64) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(out), size);
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
    // Once a step has failed this stays false: later updates do nothing and finish gives none, so
    // callers need to check only the end result.
    bool ok_ = false;
};

// The views point into `text`, which must outlive them. A carriage return at a line's end is
// dropped, so CRLF files read alike. Blank lines at the end go too, but one at the start or in the
// middle stays and upsets the line counts the parsers check.
std::vector<std::string_view> content_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view line : base::split_lines(text)) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
    }
    while (!lines.empty() && base::is_blank(lines.back())) {
        lines.pop_back();
    }
    return lines;
}

base::Status verdict(bool verified) {
    if (!verified) {
        return base::fail("the signature does not verify with the updater's public key");
    }
    return {};
}

// Takes the error number as an argument, so that errno is read at the failed call, before building
// the message can change it.
base::Error read_failure(int err) {
    return base::fail("the downloaded file could not be read: " + posix::os_error(err));
}

// Maps the regular file `fd` read-only for the length of `use`, so its
// pages stay the file's and never become the heap's.
template <class Use>
base::Status with_mapped_file(int fd, Use use) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return read_failure(errno);
    }
    // Pipes and devices have no st_size that tells how much there is to map.
    if (!S_ISREG(st.st_mode)) {
        return base::fail("the downloaded file is not a regular file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is handed on as an empty view and its
    // signature is still checked.
    if (size == 0) {
        return use(std::string_view());
    }
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        return read_failure(errno);
    }
    // One pass from start to end: a page read once may go again at once.
    (void)::madvise(data, size, MADV_SEQUENTIAL);
    // The view is valid only while `use` runs, so `use` must not keep it; the result is held here
    // so that the mapping can go before the return.
    base::Status result = use(std::string_view(static_cast<const char*>(data), size));
    ::munmap(data, size);
    return result;
}

} // namespace

// The key id comparison serves to name both keys in the error. A matching id proves nothing by
// itself; the proof is the global signature checked after it.
base::Status verify_key_and_comment(const PublicKey& key, const Signature& signature) {
    if (signature.key_id != key.key_id) {
        return base::fail("the signature was made with another key (key id " +
                          key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                          ")");
    }
    // The signed message is the 64 raw signature bytes followed directly by the comment, so a
    // comment of 20 bytes gives 84. Including the signature ties the comment to it: the comment
    // cannot be moved to another file's signature and still verify.
    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                               signature.signature.size());
    signed_comment += signature.trusted_comment;
    if (!ed25519_verify(key, signature.global_signature.data(), signed_comment)) {
        return base::fail("the signature's trusted comment does not verify");
    }
    return {};
}

// The string holds raw bytes and may contain zeros, so go by its size and not by a terminator.
std::optional<std::string> decode_base64(std::string_view text) {
    auto bytes = base::base64_decode(base::trim(text));
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

// The last byte comes first, each with its high half leading: the bytes 01 02 03 04 05 06 07 08
// give "0807060504030201".
std::string key_id_text(const KeyId& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // minisign reads the id as a little-endian number.
    for (std::size_t i = id.size(); i-- > 0;) {
        out.push_back(digits[id[i] >> 4]);
        out.push_back(digits[id[i] & 0xf]);
    }
    return out;
}

base::Result<PublicKey> parse_public_key(std::string_view text) {
    std::vector<std::string_view> lines = content_lines(text);
    if (!lines.empty() && lines.front().starts_with(untrusted_prefix)) {
        lines.erase(lines.begin());
    }
    // With the optional comment line gone, just the key line may remain; empty text ends here as
    // well.
    if (lines.size() != 1) {
        return base::fail("the public key is not a minisign public key");
    }
    std::optional<std::string> raw = decode_base64(lines.front());
    // 42 is 2 bytes of algorithm, 8 of key id and 32 of key, which puts the two copies below at
    // offsets 2 and 10 and keeps them within the buffer.
    if (!raw || raw->size() != 42) {
        return base::fail("the public key is not a minisign public key");
    }
    // Keys carry "Ed" whichever form their signatures take; "ED" marks signatures alone.
    if (raw->compare(0, 2, "Ed") != 0) {
        return base::fail("the public key is not an Ed25519 minisign key");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
    std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
    return key;
}

// Base64 comes off twice: here for the whole file, then in parse_public_key for the key line
// inside it.
base::Result<PublicKey> decode_public_key_setting(std::string_view setting) {
    std::optional<std::string> file = decode_base64(setting);
    if (!file) {
        return base::fail("the updater's public key is not base64 text");
    }
    base::Result<PublicKey> key = parse_public_key(*file);
    if (!key) {
        return base::fail("the updater's public key cannot be used: " + key.error());
    }
    return key;
}

// Exactly four lines are needed: untrusted comment, signature, trusted comment, global signature.
// Unlike in a public key, the untrusted comment may not be left out.
base::Result<Signature> parse_signature(std::string_view text) {
    std::vector<std::string_view> lines = content_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return base::fail("the signature is not a minisign signature");
    }
    std::optional<std::string> raw = decode_base64(lines[1]);
    // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature, so the copies at offsets 2 and
    // 10 stay in range.
    if (!raw || raw->size() != 74) {
        return base::fail("the signature is not a minisign signature");
    }
    Signature s;
    // The two marks differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    if (raw->compare(0, 2, "ED") == 0) {
        s.prehashed = true;
    } else if (raw->compare(0, 2, "Ed") != 0) {
        return base::fail("the signature uses an algorithm the updater does not know");
    }
    std::memcpy(s.key_id.data(), raw->data() + 2, s.key_id.size());
    std::memcpy(s.signature.data(), raw->data() + 10, s.signature.size());
    // Taken over without trimming: the global signature covers the exact text, and a lost blank
    // would make it fail.
    s.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::optional<std::string> global = decode_base64(lines[3]);
    if (!global || global->size() != 64) {
        return base::fail("the signature's trusted comment has no valid signature");
    }
    std::memcpy(s.global_signature.data(), global->data(), s.global_signature.size());
    return s;
}

base::Status verify_signature(const PublicKey& key, const Signature& signature,
                              std::string_view data) {
    if (base::Status ids = verify_key_and_comment(key, signature); !ids) {
        return ids;
    }
    if (signature.prehashed) {
        Blake2b512 hash;
        hash.update(data.data(), data.size());
        std::optional<std::string> digest = hash.finish();
        if (!digest) {
            return base::fail("the file's BLAKE2b digest could not be computed");
        }
        return verdict(ed25519_verify(key, signature.signature.data(), *digest));
    }
    return verdict(ed25519_verify(key, signature.signature.data(), data));
}

base::Status verify_file_signature(const PublicKey& key, const Signature& signature,
                                   const std::filesystem::path& path) {
    if (base::Status ids = verify_key_and_comment(key, signature); !ids) {
        return ids;
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return read_failure(errno);
    }
    if (!signature.prehashed) {
        // The older form signs the whole file in one piece.
        return with_mapped_file(fd.get(), [&](std::string_view bytes) {
            return verdict(ed25519_verify(key, signature.signature.data(), bytes));
        });
    }
    Blake2b512 hash;
    // Pieces of 65536 bytes keep memory use the same whatever the file's size.
    std::vector<char> buffer(1 << 16);
    while (true) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal arrived before any byte was read; nothing is lost by reading again.
            if (errno == EINTR) {
                continue;
            }
            return read_failure(errno);
        }
        if (n == 0) {
            break;
        }
        hash.update(buffer.data(), static_cast<std::size_t>(n));
    }
    // A failure in any earlier update shows up here, once the whole file has been read.
    std::optional<std::string> digest = hash.finish();
    if (!digest) {
        return base::fail("the file's BLAKE2b digest could not be computed");
    }
    return verdict(ed25519_verify(key, signature.signature.data(), *digest));
}

// The first matching field wins. In "timestamp:5", a tab, "version:0.6.0", the name "version"
// gives "0.6.0". The colon must follow the name at once, so "versions:1" does not match, while
// "version:" gives an empty text rather than none.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
    std::size_t start = 0;
    while (start <= comment.size()) {
        std::size_t end = comment.find_first_of("\t ", start);
        if (end == std::string_view::npos) {
            end = comment.size();
        }
        std::string_view field = comment.substr(start, end - start);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
            return std::string(field.substr(name.size() + 1));
        }
        // When the last field has ended at the comment's size, this goes one past it and ends the
        // loop. After a trailing separator `start` equals the size instead, and one more, empty
        // field is looked at.
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace kiv::update::updater
