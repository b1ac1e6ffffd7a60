/*
 * Asks the hub to lock and believes it only on proof. lock_guard_request copies the port and
 * folder out of the supervisor, then reads the token, makes a nonce, signs the request and sends
 * it; classify_guard_answer checks the reply against that same token and nonce. Only a proven 2xx
 * answer whose state is "locked" counts as success, and anything else comes back as an error text,
 * which the menu entry point shows to the user.
 */
#include "hub/guard_lock.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "hub/hmac.h"
#include "platform/posix/entropy.h"
#include "platform/posix/files.h"

namespace kiv::hub {

namespace {

constexpr const char* untrusted = "no trustworthy hub answered: ";

std::string answer_to() {
    return std::string("the answer to POST ") + guard_lock_path;
}

// What the user reads; `trust` marks the errors about reaching a hub that
// can be trusted, which carry the prefix.
struct Failure {
    std::string text;
    bool trust = false;
};

// The token is a few dozen bytes; 64 KiB is far beyond any key the hub
// writes and small enough that a stray file there costs nothing.
constexpr std::uint64_t control_token_cap = 64u << 10;

} // namespace

base::Result<std::string> read_control_token(const fs::path& path) {
    const auto file = platform::posix::read_file(path, control_token_cap);
    const std::string_view trimmed = base::trim(file.bytes);
    // The UTF-8 check covers the whole file, surrounding blanks included; a file of blanks alone
    // counts as no token.
    if (file.outcome != platform::posix::ReadOutcome::ok || !base::is_valid_utf8(file.bytes) ||
        trimmed.empty()) {
        std::string text = "no control token in " + base::utf8_lossy(path.native());
        if (file.outcome == platform::posix::ReadOutcome::failed) {
            text += " (" + file.error + ")";
        }
        return base::fail(std::move(text));
    }
    return std::string(trimmed);
}

namespace {

bool has_line_break(std::string_view s) {
    return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

} // namespace

std::string guard_lock_body(std::string_view instance_id) {
    const nlohmann::json id = std::string(instance_id);
    // dump gives the id with its quotes and escapes, so a"b goes in as "a\"b". The replace handler
    // is there for invalid UTF-8, on which dump throws by default.
    return R"({"channel":"app","client_id":)" +
           id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           R"(,"trigger":"command"})";
}

std::string guard_lock_request_bytes(std::uint16_t port, std::string_view nonce,
                                     std::string_view signature, std::string_view body) {
    std::string r;
    r += "POST ";
    r += guard_lock_path;
    r += " HTTP/1.1\r\n";
    r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    r += "Accept: application/json\r\n";
    r += "Content-Type: application/json\r\n";
    // Counts bytes, not characters, and must be the size of the very body appended below.
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "X-Kiv-Nonce: " + std::string(nonce) + "\r\n";
    r += "X-Kiv-Auth: " + std::string(signature) + "\r\n";
    r += "Connection: close\r\n\r\n";
    r += body;
    return r;
}

base::Status classify_guard_answer(const HttpAnswer& answer, std::string_view token,
                                   std::string_view nonce) {
    if (answer.status >= 300 && answer.status <= 399) {
        return base::fail(untrusted + answer_to() + " is a redirect");
    }
    // Judged before the proof, so a 403 needs none; it is an error either way. The text speaks of
    // a second reading because lock_guard_request has already made one.
    if (answer.status == 403) {
        return base::fail("the hub refused the signed request (403), also after reading the "
                          "token again");
    }
    // An empty body stays null and counts as JSON, so an empty 200 with a valid proof ends below
    // as an unconfirmed lock (it answered null).
    nlohmann::json body = nullptr;
    bool is_json = true;
    if (!answer.body.empty()) {
        body = nlohmann::json::parse(answer.body, nullptr, false);
        is_json = !body.is_discarded();
    }
    const auto proof = find_header(answer.headers, "X-Kiv-Proof");
    // The proof is checked over the status and the raw body, so both must get here as received. No
    // error text quotes the body before this has passed.
    if (!proof ||
        !verify_answer_proof(token, nonce, guard_lock_path, answer.status, answer.body, *proof)) {
        return base::fail(untrusted + answer_to() + " has no valid proof");
    }
    if (!is_json) {
        return base::fail(untrusted + answer_to() + " is not JSON");
    }
    if (answer.status < 200 || answer.status > 299) {
        std::string text = "the hub answered " + std::to_string(answer.status);
        if (body.is_object()) {
            // An "error" key wins even when it is not a string: {"error":5,"reason":"x"} with
            // status 500 gives just "the hub answered 500".
            const auto error = body.find("error");
            if (error != body.end()) {
                if (error->is_string()) {
                    text += ": " + error->get<std::string>();
                }
            } else if (auto reason = body.find("reason");
                       reason != body.end() && reason->is_string()) {
                text += ": " + reason->get<std::string>();
            }
        }
        return base::fail(text);
    }
    if (body.is_object()) {
        const auto state = body.find("state");
        // A 2xx status alone is not enough; the hub has to say that it is locked.
        if (state != body.end() && state->is_string() && state->get<std::string>() == "locked") {
            return {};
        }
    }
    const std::string compact = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return base::fail("the hub did not confirm the lock (it answered " +
                      std::string(base::utf8_prefix(compact, 120)) + ")");
}

base::Status lock_guard_request(core::Core& core) {
    // Copies under the lock and lets go at the end of the statement, so the supervisor is not
    // locked during the exchange below.
    std::optional<core::ResolvedHub> resolved = core.supervisor.lock()->resolved;
    if (!resolved) {
        return base::fail("the hub's configuration is not resolved yet");
    }
    const std::uint16_t port = resolved->control_port;
    const fs::path token_path = resolved->hub_dir / "control.token";
    const std::string body = guard_lock_body(core.instance_id);
    const std::string no_answer = "no hub answers on port " + std::to_string(port) + ": ";

    // Gathers the early returns, so that each outcome passes through the log and the probe reset
    // below.
    auto attempt = [&]() -> base::Status {
        // These outlive the loop because the answer is judged with the token and nonce of the last
        // request sent.
        std::optional<HttpAnswer> answer;
        std::string token;
        std::string nonce;
        // Only a 403 leads to a second round, with the token read again and a new nonce. A 403
        // followed by a 200 is judged by the 200; two of them end as the refusal.
        for (int round = 1; round <= 2; ++round) {
            auto read = read_control_token(token_path);
            if (!read) {
                return base::fail(untrusted + read.error());
            }
            token = std::move(*read);
            auto made = platform::posix::random_hex_checked(16);
            if (!made) {
                return base::fail(untrusted + made.error());
            }
            nonce = std::move(*made);
            auto mac =
                hmac_start(token, "req", {nonce, "POST", guard_lock_path}, std::nullopt).finish();
            if (!mac) {
                return base::fail(untrusted + no_answer + "the request could not be signed");
            }
            const std::string signature = lower_hex(*mac);
            // A line break in one of these would start a header line of its own.
            if (has_line_break(guard_lock_path) || has_line_break(nonce) ||
                has_line_break(signature)) {
                return base::fail(untrusted + no_answer +
                                  "a request line or header contains a line break");
            }
            auto bytes = http_exchange(port, guard_lock_request_bytes(port, nonce, signature, body),
                                       post_limit);
            if (!bytes) {
                return base::fail(untrusted + no_answer + bytes.error());
            }
            auto parsed = parse_http_answer(*bytes);
            if (!parsed) {
                return base::fail(untrusted + no_answer + parsed.error());
            }
            answer = std::move(*parsed);
            if (answer->status != 403) {
                break;
            }
        }
        return classify_guard_answer(*answer, token, nonce);
    };

    base::Status result = attempt();
    if (result) {
        core.log("guard: locked from the app (Lock now)");
    } else {
        core.log("guard: Lock now failed: " + result.error());
    }
    core.supervisor.lock()->next_probe_at.reset();
    return result;
}

void lock_now_from_menu(core::Core& core, const SnapshotPush& push_snapshot,
                        const ShowMessage& show_message) {
    base::Status result = lock_guard_request(core);
    if (push_snapshot) {
        push_snapshot();
    }
    // A failure such as a lost answer does not prove that the hub stayed unlocked, so the message
    // says only that it may not be locked.
    if (!result && show_message) {
        show_message("Lock now", "kiv may not be locked: " + result.error());
    }
}

} // namespace kiv::hub
