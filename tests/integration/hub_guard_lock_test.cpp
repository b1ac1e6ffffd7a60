/*
 * Presses the app's "Lock now" against a fake hub on loopback and checks both ends: the result the
 * caller gets and the requests the fake recorded. The fixture builds a core over the fake's
 * folders and writes the supervisor's resolved hub by hand, which a lock request needs before it
 * sends anything. Tests rewrite the fake's config between calls to choose how the next answer
 * misbehaves. A failure must return one error text and log the same text, and an attempt on a
 * resolved hub must clear next_probe_at.
 */
#include <gtest/gtest.h>
#include <regex>
#include <set>

#include "hub/guard_lock.h"
#include "hub/http_client.h"
#include "hub/launch_spec.h"
#include "hub/probe.h"
#include "hub/supervisor.h"
#include "support/fake_hub.h"
#include "support/wait.h"

using namespace kiv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeAssistant;

namespace {

// Prefix of failures in which no answer was proven to come from the hub: no token, nobody
// listening, a missing or wrong proof. Errors read from a proven answer, and a repeated 403, come
// without it.
const std::string untrusted = "no trustworthy hub answered: ";

class GuardLockTest : public ::testing::Test {
protected:
    GuardLockTest() : core(config()) {}

    core::CoreConfig config() {
        core::CoreConfig c;
        c.data_dir = fake.root() / "app-data";
        c.log_dir = fake.root() / "app-logs";
        c.version = "0.1.0";
        c.home_dir = fake.home();
        // Comes back as client_id in the body of the lock request.
        c.instance_id = "0123456789abcdef";
        return c;
    }

    // A running hub whose files the supervisor has resolved.
    void start_hub() {
        hub_ = fake.start_hub_elsewhere();
        // The process exists before its port answers, so a lock sent at once could meet a refused
        // connection. If the wait fails, the assertion leaves start_hub before resolve runs.
        ASSERT_TRUE(test::wait_until(
            [&] { return hub::get_hub_json(fake.port(), "/health").has_value(); }));
        resolve();
    }

    // Needs only the fake's paths and port, so it also works with no hub running, as
    // NoTokenNoHubNoAnswer uses it.
    void resolve() {
        core.supervisor.lock()->resolved =
            core::ResolvedHub{fake.data_dir(), fake.hub_dir(), fake.lock(), fake.port()};
    }

    std::vector<std::string> logged() { return test::app_log_texts(core.logger->path()); }

    // Sets a probe time first, so that finding it empty afterwards proves the request cleared it,
    // on success and on failure alike.
    base::Status lock_now() {
        core.supervisor.lock()->next_probe_at = core::Instant{} + 1000h;
        auto r = hub::lock_guard_request(core);
        EXPECT_FALSE(core.supervisor.lock()->next_probe_at.has_value());
        return r;
    }

    // The assertion ends the helper on an unexpected success, before error() is read. The log must
    // hold the same text as the returned error.
    void expect_failure(const std::string& error) {
        auto r = lock_now();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), error);
        EXPECT_EQ(logged().back(), "guard: Lock now failed: " + error);
    }

    // Must stay declared before core: members are built in this order, and config() reads the
    // fake's folders while core is being constructed.
    FakeAssistant fake;
    core::Core core;
    // Empty until start_hub runs.
    std::shared_ptr<platform::posix::Child> hub_;
};

} // namespace

// With no resolved hub the request returns early, logs nothing and leaves the probe time alone.
// That is why lock_now, which expects the time to be cleared, is not used here.
TEST_F(GuardLockTest, NothingHappensWithoutAResolvedHub) {
    core.supervisor.lock()->next_probe_at = core::Instant{} + 1000h;
    auto r = hub::lock_guard_request(core);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the hub's configuration is not resolved yet");
    EXPECT_TRUE(logged().empty());
    EXPECT_TRUE(core.supervisor.lock()->next_probe_at.has_value());
}

TEST_F(GuardLockTest, LocksWithASignedRequestAndAProvenAnswer) {
    start_hub();
    auto r = lock_now();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(logged(), std::vector<std::string>{"guard: locked from the app (Lock now)"});
    const auto requests = fake.guard_requests();
    ASSERT_EQ(requests.size(), 1u);
    // the token file ends with a line feed; the hub checked the signature
    // made with the token alone
    EXPECT_TRUE(requests[0]["auth_ok"]);
    EXPECT_TRUE(requests[0]["fresh"]);
    // Compared as text, so the order of the keys and the absence of spaces count too.
    EXPECT_EQ(requests[0]["body"],
              R"({"channel":"app","client_id":"0123456789abcdef","trigger":"command"})");
    // regex_match covers the whole string, so the lengths are fixed: 32 hex digits are 16 bytes of
    // nonce, and the 64 of the signature below are 32 bytes.
    EXPECT_TRUE(
        std::regex_match(requests[0]["nonce"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(
        std::regex_match(requests[0]["auth"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["connection"], "close");
    EXPECT_EQ(requests[0]["headers"]["host"], "127.0.0.1:" + std::to_string(fake.port()));

    // every attempt has a nonce of its own
    ASSERT_TRUE(lock_now().ok());
    ASSERT_TRUE(lock_now().ok());
    std::set<std::string> nonces;
    for (const auto& req : fake.guard_requests()) {
        nonces.insert(req["nonce"].get<std::string>());
        EXPECT_TRUE(req["fresh"]);
    }
    // One request from the first lock and two from the later ones; a repeated nonce would collapse
    // in the set and leave fewer than three.
    EXPECT_EQ(nonces.size(), 3u);
}

TEST_F(GuardLockTest, ARefusalIsRetriedOnceWithTheTokenReadAgain) {
    // the hub renewed its token after the app read it
    fake.write_config({{"guard", {{"rotate_token_once", true}}}});
    start_hub();
    ASSERT_TRUE(lock_now().ok());
    auto requests = fake.guard_requests();
    // One call makes two requests: the first gets 403, then the token file is read again and the
    // second is accepted.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["status"], 403);
    EXPECT_EQ(requests[1]["status"], 200);
    EXPECT_TRUE(requests[1]["auth_ok"]);
    // The retry is signed afresh with a new nonce, not sent again as it was.
    EXPECT_NE(requests[0]["nonce"], requests[1]["nonce"]);

    // A refusal with no change of token is retried just the same: a refused and an accepted
    // request bring the total from 2 to 4.
    fake.write_config({{"guard", {{"refuse_403_times", 1}}}});
    ASSERT_TRUE(lock_now().ok());
    EXPECT_EQ(fake.guard_requests().size(), 4u);
}

TEST_F(GuardLockTest, TwoRefusalsEndIt) {
    fake.write_config({{"guard", {{"refuse_403_times", 5}}}});
    start_hub();
    expect_failure("the hub refused the signed request (403), also after reading the token again");
    // The fake would refuse five times, but the app stops after its single retry.
    EXPECT_EQ(fake.guard_requests().size(), 2u);
}

TEST_F(GuardLockTest, ATokenTheHubDoesNotKnowIsRefused) {
    start_hub();
    // Replaced after the hub started, so the hub still checks against another token. Reading the
    // file again yields the same wrong text, and the second attempt fails like the first.
    test::write_text(fake.token(), "a-token-of-another-hub\n");
    expect_failure("the hub refused the signed request (403), also after reading the token again");
    const auto requests = fake.guard_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0]["auth_ok"]);
}

TEST_F(GuardLockTest, AnswersThatCannotBeTrusted) {
    start_hub();
    const std::string proofless = untrusted + "the answer to POST /guard/lock has no valid proof";
    // Each pair is the fake's guard setting and the error it must lead to. A proof in upper case
    // counts as no valid proof, so the comparison is exact about case.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {{{"proof", "omit"}}, proofless},
        {{{"proof", "upper"}}, proofless},
        {{{"proof", "wrong"}}, proofless},
        {{{"status", 302}}, untrusted + "the answer to POST /guard/lock is a redirect"},
        {{{"body_raw", "not json"}}, untrusted + "the answer to POST /guard/lock is not JSON"},
    };
    for (const auto& [guard, error] : cases) {
        SCOPED_TRACE(guard.dump());
        fake.write_config({{"guard", guard}});
        expect_failure(error);
    }
    // Spelled out in full once, so the wording is also checked without the shared constants above.
    EXPECT_EQ(logged()[0], "guard: Lock now failed: no trustworthy hub answered: the answer to "
                           "POST /guard/lock has no valid proof");
}

TEST_F(GuardLockTest, ProvenAnswersThatAreNotALock) {
    start_hub();
    // The detail after the status comes from a text "error", or else from "reason"; an "error"
    // that is a number is left out, which gives just "the hub answered 500". An empty body is read
    // as null, and a success whose state is not locked is still a failure.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {{{"status", 500}, {"body", {{"error", "guard busy"}}}},
         "the hub answered 500: guard busy"},
        {{{"status", 500}, {"body", {{"reason", "no_guard"}}}}, "the hub answered 500: no_guard"},
        {{{"status", 500}, {"body", {{"error", 5}}}}, "the hub answered 500"},
        {{{"body_raw", ""}}, "the hub did not confirm the lock (it answered null)"},
        {{{"body", {{"state", "unlocked"}}}},
         R"(the hub did not confirm the lock (it answered {"state":"unlocked"}))"},
    };
    for (const auto& [guard, error] : cases) {
        SCOPED_TRACE(guard.dump());
        fake.write_config({{"guard", guard}});
        expect_failure(error);
    }
    // a proof header named in lower case is found
    fake.write_config({{"guard", {{"proof_header", "x-kiv-proof"}}}});
    EXPECT_TRUE(lock_now().ok());
}

TEST_F(GuardLockTest, NoTokenNoHubNoAnswer) {
    // Resolved but not started: the steps below add one thing at a time, first a blank token, then
    // a usable one, then a hub that stays silent.
    resolve();
    expect_failure(untrusted + "no control token in " + fake.token().string());
    fs::create_directories(fake.hub_dir());
    // A token file with nothing but white space counts as having no token.
    test::write_text(fake.token(), " \n");
    expect_failure(untrusted + "no control token in " + fake.token().string());
    test::write_text(fake.token(), "token\n");
    expect_failure(untrusted + "no hub answers on port " + std::to_string(fake.port()) +
                   ": Connection refused (os error 111)");

    start_hub();
    // Set only after start_hub, which itself waits for an answer from /health.
    fake.write_config({{"http", {{"never_answer", true}}}});
    expect_failure(untrusted + "no hub answers on port " + std::to_string(fake.port()) +
                   ": no complete answer within 5s");
}

TEST_F(GuardLockTest, FromTheMenuAFailureIsShown) {
    int pushes = 0;
    std::vector<std::pair<std::string, std::string>> shown;
    const hub::ShowMessage show = [&](const std::string& title, const std::string& text) {
        shown.emplace_back(title, text);
    };
    // The first callback runs once per click whatever the outcome, while the message is shown only
    // on failure.
    hub::lock_now_from_menu(
        core, [&] { ++pushes; }, show);
    EXPECT_EQ(pushes, 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (std::pair<std::string, std::string>{
                            "Lock now", "kiv may not be locked: the hub's configuration is not "
                                        "resolved yet"}));

    start_hub();
    hub::lock_now_from_menu(
        core, [&] { ++pushes; }, show);
    EXPECT_EQ(pushes, 2);
    // The successful lock added a push but no second message.
    EXPECT_EQ(shown.size(), 1u);
}
