// The updater's pieces: semantic versions, minisign keys and signatures
// (against files the minisign tool made, and keys made here), the release
// manifest and which addresses may be fetched.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "platform/posix/files.h"
#include "platform/posix/unique_fd.h"
#include "support/temp_dir.h"
#include "unit/update_signing.h"
#include "update/http_fetch.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/updater.h"

namespace kiv::update_test {
namespace {

namespace fs = std::filesystem;
namespace up = update::updater;

// ---- semantic versions ----

TEST(SemanticVersion, ReadsTheThreeNumbersWithPreReleaseAndBuild) {
    // The leading "v" is accepted and dropped. The pre-release part is split at its dots, while
    // the build part stays one text.
    auto v = up::parse_version("v1.20.3-rc.1+build.7");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 20u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v->build, "build.7");

    // Among these are leading zeros in a number ("01.2.3") and in a numeric pre-release part
    // ("1.2.3-01"), empty parts, blanks at either end, and a major number of twenty digits that
    // does not fit into 64 bits.
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
          "1.2.3+", "1.2.3 ", " 1.2.3", "1.-2.3", "99999999999999999999.0.0"}) {
        auto r = up::parse_version(bad);
        EXPECT_FALSE(r) << bad;
        if (!r) {
            // The message quotes the input as it came, blanks included.
            EXPECT_EQ(r.error(), "\"" + std::string(bad) + "\" is not a semantic version");
        }
    }
}

TEST(SemanticVersion, OrdersByPrecedence) {
    // Each comes before the next, as semver.org lists them.
    const std::vector<std::string> ordered = {
        "0.4.9",      "0.5.0-alpha",  "0.5.0-alpha.1", "0.5.0-alpha.beta",
        "0.5.0-beta", "0.5.0-beta.2", "0.5.0-beta.11", "0.5.0-rc.1",
        "0.5.0",      "0.5.1",        "0.10.0",        "1.0.0",
        "10.0.0"};
    // Neighbours are compared in both directions, so a comparison that gives the same sign for
    // either order fails. Pairs such as beta.2 and beta.11, or 0.5.1 and 0.10.0, come out wrong
    // when numbers are compared as text.
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        auto a = up::parse_version(ordered[i]);
        auto b = up::parse_version(ordered[i + 1]);
        ASSERT_TRUE(a && b);
        EXPECT_LT(up::compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(up::compare_versions(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata and a leading "v" do not count.
    EXPECT_EQ(up::compare_versions(*up::parse_version("v0.5.0+a"), *up::parse_version("0.5.0")), 0);
}

// ---- minisign ----

// Made with the minisign tool (0.11): one key, one file, signed in both
// forms with the same trusted comment.
constexpr const char* kat_public_key = "untrusted comment: minisign public key 538C0C9619EAD6C4\n"
                                       "RWTE1uoZlgyMUz3Nau3tV+n7hty21rveAyp9tV1fKhiCX1wR3JoBSM3l\n";
// The newline at the end is part of the signed bytes.
constexpr const char* kat_data = "kiv test artifact\n";
// The literals without "\n" join into one line: the breaks in the source are not in the signature
// text.
constexpr const char* kat_prehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUTE1uoZlgyMU2Q8qxSABW7EuVFbohSUsVp09loakzslSpdoXbdw5SxDmI9/"
    "o7NcR0yXkGtSkMdwfvyZGEwFFILpXxMtyn1"
    "GyQ0=\n"
    "trusted comment: timestamp:1700000000\tfile:art.bin\tversion:0.6.0\n"
    "iXlrmi0kZOcmwKJA6shkMijeZOtwbsOzAdBJKaTdu/exGqQAlWe0zshNrkv05kVFVecF2/euKtFcsrEOZANiCA==\n";
constexpr const char* kat_legacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWTE1uoZlgyMUzciPZZijta2NcoG7oZnJWA8CKxwY/"
    "P3zo5+iC4SmNlbvhlzb3jaeWaxUxaDj0TyrOeMl3Xr4oY0qlDPQgR"
    "6MQo=\n"
    "trusted comment: timestamp:1700000000\tfile:art.bin\tversion:0.6.0\n"
    "1JtFFk2pdlxyo3MkXrxsreBiAw76KE54fm41s3pS+/Uc1mfKEqBlgzhJGf+F+GHI8G54NFXXLn6iLwegCdqWBA==\n";

TEST(Minisign, VerifiesWhatTheMinisignToolSignedInBothForms) {
    // The setting is the whole key file, comment line included, in base64 once more. The file has
    // 56 + 57 = 113 bytes, which makes 38 groups of three and so 4 * 38 = 152 characters.
    const std::string setting = encode_base64(kat_public_key);
    EXPECT_EQ(setting.size(), 152u);
    auto key = up::decode_public_key_setting(setting);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(up::key_id_text(key->key_id), "538C0C9619EAD6C4");

    for (const char* text : {kat_prehashed, kat_legacy}) {
        auto sig = up::parse_signature(text);
        ASSERT_TRUE(sig) << sig.error();
        // Compares pointers, not texts. This works because the loop goes over the same two
        // constants.
        EXPECT_EQ(sig->prehashed, text == kat_prehashed);
        EXPECT_EQ(sig->trusted_comment, "timestamp:1700000000\tfile:art.bin\tversion:0.6.0");
        EXPECT_TRUE(up::verify_signature(*key, *sig, kat_data));

        // One letter differs in case and the length is the same, so the contents alone decide.
        auto changed = up::verify_signature(*key, *sig, "kiv test artifacT\n");
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error(), "the signature does not verify with the updater's public key");

        // A trusted comment changed after signing (say, another version).
        up::Signature edited = *sig;
        edited.trusted_comment = "timestamp:1700000000\tfile:art.bin\tversion:0.7.0";
        auto comment = up::verify_signature(*key, edited, kat_data);
        ASSERT_FALSE(comment);
        EXPECT_EQ(comment.error(), "the signature's trusted comment does not verify");
    }
}

TEST(Minisign, RefusesAnotherKeyWhetherItsIdDiffersOrNot) {
    TestSigningKey ours;
    TestSigningKey other;
    auto key = up::parse_public_key(ours.public_key_file());
    ASSERT_TRUE(key) << key.error();
    const std::string data = "program bytes";

    // Both forms go through the same checks, as the key id and the comment are handled alike in
    // them.
    for (bool prehashed : {true, false}) {
        auto good = up::parse_signature(ours.sign(data, "version:1.0.0", prehashed));
        ASSERT_TRUE(good);
        EXPECT_TRUE(up::verify_signature(*key, *good, data));

        auto foreign = up::parse_signature(other.sign(data, "version:1.0.0", prehashed));
        ASSERT_TRUE(foreign);
        // The ids differ, so the refusal names both of them; that tells a user with the wrong key
        // more than a plain mismatch would.
        auto by_id = up::verify_signature(*key, *foreign, data);
        ASSERT_FALSE(by_id);
        EXPECT_EQ(by_id.error(), "the signature was made with another key (key id " +
                                     up::key_id_text(other.key_id()) + ", expected " +
                                     up::key_id_text(ours.key_id()) + ")");

        // Another key that claims our id still fails the signature itself.
        auto claimed = up::parse_signature(
            other.sign_claiming(data, "version:1.0.0", prehashed, ours.key_id()));
        ASSERT_TRUE(claimed);
        // The ids now agree, so the refusal can't come from comparing them: the signature has to
        // be checked against the key itself.
        EXPECT_FALSE(up::verify_signature(*key, *claimed, data));
    }
}

TEST(Minisign, VerifiesAFileInPiecesAsInOne) {
    test::TempDir dir;
    TestSigningKey signer;
    auto key = up::parse_public_key(signer.public_key_file());
    ASSERT_TRUE(key);
    // Larger than one read, so the digest is built from several pieces.
    std::string data(200000, '\0');
    // The pattern repeats after 251 bytes, which does not line up with blocks whose size is a
    // power of two. A block that was read twice, skipped or taken out of order would therefore
    // change the digest.
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 131 % 251);
    }
    const auto path = dir.path() / "artifact";
    ASSERT_TRUE(platform::posix::write_file_atomically(path, data));
    for (bool prehashed : {true, false}) {
        auto sig = up::parse_signature(signer.sign(data, "version:2.0.0", prehashed));
        ASSERT_TRUE(sig);
        EXPECT_TRUE(up::verify_file_signature(*key, *sig, path)) << prehashed;
        // A file that can't be opened gives a failed result like a bad signature does; the caller
        // needs no separate check.
        EXPECT_FALSE(up::verify_file_signature(*key, *sig, dir.path() / "missing"));
    }
    // Signed over one more byte than the file holds, so a file cut short at its end must not pass.
    auto sig = up::parse_signature(signer.sign(data + "x", "version:2.0.0"));
    ASSERT_TRUE(sig);
    EXPECT_FALSE(up::verify_file_signature(*key, *sig, path));
}

// The settings the build's configure check is tested with
// (updater_key/cases.txt): the app reads exactly those it accepts.
TEST(Minisign, ReadsTheKeySettingsTheBuildAccepts) {
    // The test runner has to set this variable to the source tree. The check stops the test before
    // a null pointer is made into a path.
    const char* source = std::getenv("KIV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream table(std::filesystem::path(source) / "tests/unit/updater_key/cases.txt");
    ASSERT_TRUE(table);
    int cases = 0;
    for (std::string line; std::getline(table, line);) {
        // A line is a verdict, a blank and the setting: "ok abc" splits at index 2 into "ok" and
        // "abc". Lines that start with '#' or have no blank are passed over. The rest after the
        // first blank is kept whole, with further blanks in it.
        const std::size_t blank = line.find(' ');
        if (line.starts_with('#') || blank == std::string::npos) {
            continue;
        }
        const std::string verdict = line.substr(0, blank);
        const std::string setting = line.substr(blank + 1);
        auto key = up::decode_public_key_setting(setting);
        // Every verdict other than "ok" means that the setting has to be refused.
        EXPECT_EQ(bool(key), verdict == "ok") << setting;
        ++cases;
    }
    // Guards against a table that was emptied or changed its layout: the loop would then check
    // little or nothing and still pass.
    EXPECT_GT(cases, 8);
}

// A release's file is checked without its bytes ever being on the heap:
// with the data segment capped well below the file's size, both forms still
// verify (the older form signs the file in one piece, so it is mapped).
TEST(Minisign, VerifiesAFileLargerThanTheMemoryItMayTake) {
    test::TempDir dir;
    TestSigningKey signer;
    auto key = up::parse_public_key(signer.public_key_file());
    ASSERT_TRUE(key);
    // 48 MiB of file against 16 MiB of room. The room has to stay well below the file's size, or a
    // check that loads the whole file would fit under the cap and the test would prove nothing.
    constexpr std::size_t file_size = 48u << 20;
    constexpr std::size_t headroom = 16u << 20;
    std::string data(file_size, '\0');
    // One byte in each 4096-byte step is enough to make the blocks differ from their neighbours;
    // the value wraps after 256 steps.
    for (std::size_t i = 0; i < data.size(); i += 4096) {
        data[i] = static_cast<char>(i / 4096);
    }
    const auto path = dir.path() / "artifact";
    ASSERT_TRUE(platform::posix::write_file_atomically(path, data));
    // Signed ahead of the fork, because the signing helper needs the data in memory, which the
    // child is not to have.
    std::vector<up::Signature> signatures;
    for (bool prehashed : {true, false}) {
        auto sig = up::parse_signature(signer.sign(data, "version:2.0.0", prehashed));
        ASSERT_TRUE(sig);
        signatures.push_back(*sig);
    }
    // Gives the buffer back before the fork. Otherwise the child would count its 48 MiB as already
    // in use, and the cap worked out from that count would leave room for the file.
    data = std::string();
    data.shrink_to_fit();

    // A child process, since the limit is lowered for good and would hamper the tests that follow
    // in this process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code and leaves with _exit, which skips destructors and
    // exit handlers. The TempDir is thus removed once, by the parent.
    if (child == 0) {
        // The data segment as it is now, plus room for the check's own
        // buffers but not for the file.
        std::ifstream status("/proc/self/status");
        // Stays 0 when the status file can't be read or has no VmData line, which ends in exit
        // code 3 and not in a cap made from a wrong number.
        std::size_t data_kib = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmData:")) {
                // Cuts off the 7 characters of "VmData:"; stoul then skips the blanks in front of
                // the number and stops at the unit behind it.
                data_kib = std::stoul(line.substr(7));
            }
        }
        // The value is in KiB. With 2048 KiB in use the cap is 2048 * 1024 + 16777216 = 18874368
        // bytes.
        const rlim_t cap = data_kib * 1024 + headroom;
        // Soft and hard limit are the same. On Linux the limit covers the heap and private
        // writable mappings; a read-only mapping of the file does not count towards it.
        const rlimit limit{cap, cap};
        if (data_kib == 0 || ::setrlimit(RLIMIT_DATA, &limit) != 0) {
            ::_exit(3);
        }
        try {
            // The signatures are in the order they were made, prehashed first, so the index added
            // to 10 tells which form failed.
            for (std::size_t i = 0; i < signatures.size(); ++i) {
                if (!up::verify_file_signature(*key, signatures[i], path)) {
                    ::_exit(10 + static_cast<int>(i));
                }
            }
        } catch (...) {
            ::_exit(20);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    // 10: the prehashed form failed, 11: the older form, 20: out of memory.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Minisign, RefusesTextsThatAreNoKeyOrSignature) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A key is 2 + 8 + 32 = 42 bytes. "Ed12345678" has the right letters but just 10 bytes; "XY"
    // with 40 more has the right length but the wrong letters, and gets the message about the
    // algorithm.
    const std::vector<Case> keys = {
        {"", "the public key is not a minisign public key"},
        {"untrusted comment: x\n", "the public key is not a minisign public key"},
        {"untrusted comment: x\nnot base64!\n", "the public key is not a minisign public key"},
        {"untrusted comment: x\n" + encode_base64("Ed12345678"),
         "the public key is not a minisign public key"},
        {"untrusted comment: x\n" + encode_base64("XY" + std::string(40, 'k')),
         "the public key is not an Ed25519 minisign key"},
    };
    for (const Case& c : keys) {
        auto key = up::parse_public_key(c.text);
        ASSERT_FALSE(key) << c.text;
        EXPECT_EQ(key.error(), c.error) << c.text;
    }
    // The bare key line is a key too.
    EXPECT_TRUE(up::parse_public_key("RWTE1uoZlgyMUz3Nau3tV+n7hty21rveAyp9tV1fKhiCX1wR3JoBSM3l"));

    // Valid base64 whose contents are no key: the inner error is kept and a prefix tells that it
    // concerns the updater's setting. The next text already fails as base64 and gets a message of
    // its own.
    auto setting = up::decode_public_key_setting("UldTIGtleQ==");
    ASSERT_FALSE(setting);
    EXPECT_EQ(setting.error(),
              "the updater's public key cannot be used: the public key is not a minisign public "
              "key");
    EXPECT_EQ(up::decode_public_key_setting("%%%").error(),
              "the updater's public key is not base64 text");

    // A signature line of the right size: 2 letters, 8 bytes of key id and 64 of signature make
    // 74. The bytes are filler, as parsing looks at the layout and does not verify anything.
    const std::string sig_line = encode_base64("ED" + std::string(72, 's'));
    const std::string global = encode_base64(std::string(64, 'g'));
    // Apart from the empty text, each entry spoils one part: the last line is missing, the trusted
    // comment has the wrong label, the signature is too short, its letters are unknown, or the
    // second signature has the wrong length.
    const std::vector<Case> signatures = {
        {"", "the signature is not a minisign signature"},
        {"untrusted comment: a\n" + sig_line + "\ntrusted comment: t\n",
         "the signature is not a minisign signature"},
        {"untrusted comment: a\n" + sig_line + "\nuntrusted comment: t\n" + global,
         "the signature is not a minisign signature"},
        {"untrusted comment: a\n" + encode_base64("ED") + "\ntrusted comment: t\n" + global,
         "the signature is not a minisign signature"},
        {"untrusted comment: a\n" + encode_base64("XX" + std::string(72, 's')) +
             "\ntrusted comment: t\n" + global,
         "the signature uses an algorithm the updater does not know"},
        {"untrusted comment: a\n" + sig_line + "\ntrusted comment: t\n" + encode_base64("short"),
         "the signature's trusted comment has no valid signature"},
    };
    for (const Case& c : signatures) {
        auto sig = up::parse_signature(c.text);
        ASSERT_FALSE(sig) << c.text;
        EXPECT_EQ(sig.error(), c.error) << c.text;
    }
}

TEST(Minisign, Base64AndTrustedCommentFields) {
    EXPECT_EQ(up::decode_base64(""), "");
    EXPECT_EQ(up::decode_base64("Zg=="), "f");
    // Whitespace around the text is ignored, so a line read with its newline can be decoded as it
    // is.
    EXPECT_EQ(up::decode_base64(" Zm8=\n"), "fo");
    EXPECT_EQ(up::decode_base64("Zm9v"), "foo");
    // Padding that is missing, too long, at the front or followed by more text is refused, and so
    // is the '-' of the URL-safe alphabet.
    for (const char* bad : {"Zg=", "Z===", "Zg==Zm9v", "Zm9", "Zm-v", "=Zm9"}) {
        EXPECT_FALSE(up::decode_base64(bad)) << bad;
    }
    // Fields may be separated by a tab or by a blank; this comment has one of each.
    const std::string comment = "timestamp:1\tfile:kiv-app version:0.6.0";
    EXPECT_EQ(up::trusted_comment_field(comment, "version"), "0.6.0");
    EXPECT_EQ(up::trusted_comment_field(comment, "file"), "kiv-app");
    // The name has to match as a whole: "vers" is the start of a field's name here, but not a
    // field.
    EXPECT_FALSE(up::trusted_comment_field(comment, "vers"));
    // "version:" stands inside the value of the file field. Searching for it anywhere in the
    // comment would find a version that was not given as one.
    EXPECT_FALSE(up::trusted_comment_field("timestamp:1\tfile:version:0.6.0", "version"));
    EXPECT_FALSE(up::trusted_comment_field("", "version"));
}

// ---- manifest ----

TEST(Manifest, ReadsTheReleaseAndItsDownloads) {
    const std::string sig_file = "untrusted comment: s\nAAAA\ntrusted comment: t\nBBBB\n";
    // The two platforms carry their signature in the two forms that are accepted: the signature
    // file in base64, and the text as it is.
    const std::string text = R"({"version":"0.6.0","notes":"Faster.","pub_date":null,)"
                             R"("platforms":{"linux-x86_64":{"url":"https://kiv.app/d/kiv-app",)"
                             R"("signature":")" +
                             encode_base64(sig_file) +
                             R"("},"darwin-aarch64":{"url":"u","signature":"plain text"}}})";
    auto m = up::parse_manifest(text);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "0.6.0");
    EXPECT_EQ(m->notes, "Faster.");
    // A null counts as absent and is not an error.
    EXPECT_FALSE(m->pub_date);
    ASSERT_EQ(m->platforms.size(), 2u);
    EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://kiv.app/d/kiv-app");
    // Comes back decoded, ready for parse_signature(). The other platform's text is not base64 and
    // is handed on unchanged.
    EXPECT_EQ(m->platforms.at("linux-x86_64").signature, sig_file);
    EXPECT_EQ(m->platforms.at("darwin-aarch64").signature, "plain text");
}

TEST(Manifest, RefusesWhatItCannotUse) {
    // A value of the wrong type is refused and not converted. The number 6 as the version gives
    // the same message as no version at all, while wrong notes have a message of their own. A
    // faulty platform entry is named in the message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "the release manifest is not valid JSON"},
        {"<html>", "the release manifest is not valid JSON"},
        {"[]", "the release manifest is not a JSON object"},
        {R"({"platforms":{}})", "the release manifest names no version"},
        {R"({"version":6,"platforms":{}})", "the release manifest names no version"},
        {R"({"version":"1.0.0"})", "the release manifest has no \"platforms\" object"},
        {R"({"version":"1.0.0","notes":5,"platforms":{}})",
         "the release manifest's \"notes\" is not a text"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":"x"}})",
         "the release manifest's platform linux-x86_64 is not an object"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the release manifest's platform linux-x86_64 lacks its \"url\" or \"signature\" text"},
    };
    for (const auto& [text, error] : cases) {
        auto m = up::parse_manifest(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error(), error) << text;
    }
}

TEST(Manifest, ThisBuildsPlatformKey) {
#if defined(__x86_64__)
    EXPECT_EQ(up::platform_key(), "linux-x86_64");
#else
    // On other processors just the system part of the key is fixed.
    EXPECT_TRUE(up::platform_key().starts_with("linux-"));
#endif
}

// ---- leftovers of installations ----

TEST(InstallLeftovers, OnlyUnheldDownloadsOfThisProgramAreRemoved) {
    test::TempDir dir;
    const auto program = dir.path() / "kiv-app";
    test::write_text(program, "program");
    // The name is a dot, the program's file name, ".update-" and the 16 hex digits, in the
    // program's own directory.
    EXPECT_EQ(up::download_path(program, "0123456789abcdef"),
              dir.path() / ".kiv-app.update-0123456789abcdef");

    const auto dead = up::download_path(program, "0123456789abcdef");
    const auto held = up::download_path(program, "1111111111111111");
    const auto link = up::download_path(program, "2222222222222222");
    const auto folder = up::download_path(program, "3333333333333333");
    const auto fifo = up::download_path(program, "4444444444444444");
    const auto target = dir.path() / "target";
    // Near misses, each off in one point: upper-case digits, too few digits, no leading dot,
    // something after the digits, another program's name. A looser match would delete files that
    // belong to somebody else.
    const std::vector<fs::path> kept_names = {
        dir.path() / ".kiv-app.update-0123456789ABCDEF",
        dir.path() / ".kiv-app.update-0123",
        dir.path() / "kiv-app.update-0123456789abcdef",
        dir.path() / ".kiv-app.update-0123456789abcdef.bak",
        dir.path() / ".other.update-0123456789abcdef",
    };
    for (const fs::path& p : kept_names) {
        test::write_text(p, "x");
    }
    test::write_text(dead, "half a download");
    test::write_text(held, "a download under way");
    test::write_text(target, "not ours to remove");
    // This and the next two have a matching name but are not regular files. The link's target is
    // checked below as well, since following the link would touch a file outside the pattern.
    fs::create_symlink(target, link);
    fs::create_directory(folder);
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a cleanup
    // that did so would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Stands in for an installation that is still running. An flock belongs to the open file
    // description, so it also holds against another open of the same file in this process. Reading
    // access is enough to take it.
    platform::posix::UniqueFd lock(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

    // The returned list names what was removed, so it has to hold the one download nobody has
    // locked.
    EXPECT_EQ(up::remove_download_leftovers(program), std::vector<fs::path>{dead});
    EXPECT_FALSE(fs::exists(dead));
    for (const fs::path& p : kept_names) {
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_text(target), "not ours to remove");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::exists(program));

    // Once its installation is gone, its download goes too.
    lock.reset();
    EXPECT_EQ(up::remove_download_leftovers(program), std::vector<fs::path>{held});
    // A directory that does not exist gives an empty list, not an error.
    EXPECT_TRUE(up::remove_download_leftovers(dir.path() / "missing" / "kiv-app").empty());
}

// ---- addresses ----

TEST(FetchAddresses, OnlyHttpsUnlessTestsAllowTheLoopbackHost) {
    // Left at its defaults, which must not let plain http through, not even to this machine.
    up::FetchOptions production;
    up::FetchOptions tests;
    tests.allow_loopback_http = true;
    struct Case {
        std::string url;
        bool production;
        bool tests;
    };
    const std::vector<Case> cases = {
        {.url = "https://kiv.app/download/latest.json", .production = true, .tests = true},
        {.url = "HTTPS://kiv.app/x", .production = true, .tests = true},
        {.url = "http://kiv.app/download/latest.json", .production = false, .tests = false},
        {.url = "http://127.0.0.1:8080/latest.json", .production = false, .tests = true},
        {.url = "http://localhost/latest.json", .production = false, .tests = true},
        {.url = "http://[::1]:9/x", .production = false, .tests = true},
        {.url = "http://127.0.0.1.evil.example/x", .production = false, .tests = false},
        {.url = "http://user@evil.example#@127.0.0.1/", .production = false, .tests = false},
        {.url = "ftp://127.0.0.1/x", .production = false, .tests = false},
        {.url = "file:///etc/passwd", .production = false, .tests = false},
        {.url = "", .production = false, .tests = false},
    };
    for (const Case& c : cases) {
        // Both settings are tried on the same address, so a row also shows whether the test option
        // opens more than the loopback hosts.
        EXPECT_EQ(bool(up::check_fetch_url(c.url, production)), c.production) << c.url;
        EXPECT_EQ(bool(up::check_fetch_url(c.url, tests)), c.tests) << c.url;
    }
    // The refused address is repeated in the message, so that a wrong setting can be recognised
    // from the error alone.
    EXPECT_EQ(up::check_fetch_url("http://kiv.app/x", production).error(),
              "only https addresses are fetched, not http://kiv.app/x");
}

} // namespace
} // namespace kiv::update_test
