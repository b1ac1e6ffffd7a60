/*
 * Checks the keyed SHA-256 proofs on requests and answers, the exact bytes of the lock request and
 * the verdict on the hub's answer. Known vectors and texts written out by hand pin down the digest
 * and its layout first. The later tests build their proofs with the same helpers, so a change of
 * layout shows up in the layout test. The answer table then passes made-up answers, signed or
 * unsigned, to classify_guard_answer with the token "tok" and the nonce "n1".
 */
#include <gtest/gtest.h>

#include "hub/guard_lock.h"
#include "hub/hmac.h"

using namespace kiv::hub;

namespace {

// Joins the label, the parts and the body with "|" and signs the result. No body and an empty body
// are different inputs: std::nullopt ends the text right after the last part.
std::string mac_of(std::string_view key, std::string_view label, std::vector<std::string> parts,
                   std::optional<std::string_view> body) {
    return lower_hex(*hmac_start(key, label, parts, body).finish());
}

// The status is signed as decimal text, so 200 goes in as "200". Method and path are fixed here; a
// proof for another route has to go through mac_of.
std::string proof_for(std::string_view token, std::string_view nonce, std::uint16_t status,
                      std::string_view body) {
    return mac_of(token, "resp",
                  {std::string(nonce), "POST", "/guard/lock", std::to_string(status)}, body);
}

// The token and the nonce go into the proof but are not kept in the answer. A token other than the
// one given to the classifier therefore yields a header of the right form that fails verification.
HttpAnswer answer(std::uint16_t status, std::string body, bool with_proof = true,
                  std::string token = "tok", std::string nonce = "n1") {
    HttpAnswer a;
    a.status = status;
    a.body = body;
    if (with_proof) {
        a.headers.emplace_back("x-kiv-proof", proof_for(token, nonce, status, body));
    }
    return a;
}

} // namespace

TEST(Hmac, KnownVectors) {
    // RFC 4231, test cases 2 and 6 (a key longer than the block is hashed).
    Hmac short_key("Jefe");
    // Feeding the message in two pieces must give the digest of the joined text.
    short_key.update("what do ya want ");
    short_key.update("for nothing?");
    EXPECT_EQ(lower_hex(*short_key.finish()),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    Hmac long_key(std::string(131, '\xaa'));
    long_key.update("Test Using Larger Than Block-Size Key - Hash Key First");
    EXPECT_EQ(lower_hex(*long_key.finish()),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Hmac, LayoutOfTheSignedTexts) {
    Hmac whole("k");
    whole.update("req|abc|POST|/guard/lock");
    EXPECT_EQ(mac_of("k", "req", {"abc", "POST", "/guard/lock"}, std::nullopt),
              lower_hex(*whole.finish()));
    // an empty body still brings its "|"
    Hmac empty_body("k");
    empty_body.update("resp|abc|POST|/guard/lock|200|");
    EXPECT_EQ(proof_for("k", "abc", 200, ""), lower_hex(*empty_body.finish()));
}

TEST(AnswerProof, Verification) {
    const std::string good = proof_for("tok", "n1", 200, "{}");
    EXPECT_TRUE(verify_answer_proof("tok", "n1", "/guard/lock", 200, "{}", good));
    // Proofs are compared as exact text, so the same digest in capitals is refused.
    std::string upper = good;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_FALSE(verify_answer_proof("tok", "n1", "/guard/lock", 200, "{}", upper));
    EXPECT_FALSE(verify_answer_proof("tok", "n1", "/guard/lock", 200, "{} ", good));
    EXPECT_FALSE(verify_answer_proof("tok", "n2", "/guard/lock", 200, "{}", good));
    EXPECT_FALSE(verify_answer_proof("tok", "n1", "/guard/lock", 201, "{}", good));
    EXPECT_FALSE(verify_answer_proof("other", "n1", "/guard/lock", 200, "{}", good));
    // One digit too few and one too many are both refused, even though the remaining digits match.
    EXPECT_FALSE(verify_answer_proof("tok", "n1", "/guard/lock", 200, "{}", good.substr(1)));
    EXPECT_FALSE(verify_answer_proof("tok", "n1", "/guard/lock", 200, "{}", good + "0"));
    std::string flipped = good;
    // Index 63 is the last of the 64 hex digits. Choosing between '0' and '1' guarantees a real
    // change, which a comparison that stopped early would miss.
    flipped[63] = flipped[63] == '0' ? '1' : '0';
    EXPECT_FALSE(verify_answer_proof("tok", "n1", "/guard/lock", 200, "{}", flipped));
}

TEST(GuardRequest, BodyAndBytes) {
    EXPECT_EQ(guard_lock_body("0123456789abcdef"),
              R"({"channel":"app","client_id":"0123456789abcdef","trigger":"command"})");
    // The whole request is compared, header order included. The port appears in Host, and
    // Content-Length is 2 because "{}" has two bytes.
    EXPECT_EQ(guard_lock_request_bytes(8765, "NONCE", "SIG", "{}"),
              "POST /guard/lock HTTP/1.1\r\n"
              "Host: 127.0.0.1:8765\r\n"
              "Accept: application/json\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 2\r\n"
              "X-Kiv-Nonce: NONCE\r\n"
              "X-Kiv-Auth: SIG\r\n"
              "Connection: close\r\n"
              "\r\n"
              "{}");
}

// The rows also fix the order of the checks. A redirect and a 403 get their own text without a
// proof, while a 200 without a valid one is turned down before its body counts. For a failure
// status the text comes from "error", else from "reason"; an "error" that is not a string hides
// the reason.
TEST(GuardRequest, AnswerTable) {
    const std::string p = "no trustworthy hub answered: ";
    // Makes the quoted body too long: it is cut at 120 characters, of which {"state":" takes 10,
    // leaving 110 of the 200 x's and no closing quote or brace.
    const std::string long_value(200, 'x');
    const std::pair<HttpAnswer, std::string> cases[] = {
        {answer(200, R"({"state":"locked"})"), ""},
        {answer(202, R"({"state":"locked","at":1})"), ""},
        {answer(302, "", false), p + "the answer to POST /guard/lock is a redirect"},
        {answer(403, R"({"error":"bad"})", false),
         "the hub refused the signed request (403), also after reading the token again"},
        {answer(200, R"({"state":"locked"})", false),
         p + "the answer to POST /guard/lock has no valid proof"},
        {answer(200, R"({"state":"locked"})", true, "another-token"),
         p + "the answer to POST /guard/lock has no valid proof"},
        {answer(200, "not json"), p + "the answer to POST /guard/lock is not JSON"},
        {answer(500, R"({"error":"guard busy"})"), "the hub answered 500: guard busy"},
        {answer(500, R"({"reason":"no_guard"})"), "the hub answered 500: no_guard"},
        {answer(500, R"({"error":5,"reason":"no_guard"})"), "the hub answered 500"},
        {answer(500, R"({"reason":5})"), "the hub answered 500"},
        {answer(404, R"(["error"])"), "the hub answered 404"},
        {answer(200, ""), "the hub did not confirm the lock (it answered null)"},
        {answer(200, R"({"state":"unlocked"})"),
         R"(the hub did not confirm the lock (it answered {"state":"unlocked"}))"},
        {answer(200, R"({"state":")" + long_value + R"("})"),
         R"(the hub did not confirm the lock (it answered {"state":")" + long_value.substr(0, 110) +
             ")"},
    };
    for (const auto& [a, error] : cases) {
        SCOPED_TRACE(std::to_string(a.status) + " " + a.body);
        auto r = classify_guard_answer(a, "tok", "n1");
        if (error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), error);
        }
    }
}
