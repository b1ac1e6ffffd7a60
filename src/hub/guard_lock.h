#pragma once

// "Lock now": the signed POST /guard/lock to the running hub. The request
// is signed with the hub's control token and the answer is trusted only
// with the hub's proof over this request and this answer.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/core.h"
#include "hub/http_client.h"
#include "hub/supervisor.h"

namespace kiv::hub {

namespace fs = std::filesystem;

inline constexpr const char* guard_lock_path = "/guard/lock";

// The control token: the file's text trimmed, or "no control token in
// <path>" (with the reason when the file exists but cannot be read).
base::Result<std::string> read_control_token(const fs::path& path);

// The request body: {"channel":"app","client_id":<id>,"trigger":"command"}.
std::string guard_lock_body(std::string_view instance_id);

// The request, byte for byte.
std::string guard_lock_request_bytes(std::uint16_t port, std::string_view nonce,
                                     std::string_view signature, std::string_view body);

// Judges the hub's answer to a request signed with `token` and `nonce`:
// success only for a proven 2xx answer with the state "locked". The error
// text is the one the user reads.
base::Status classify_guard_answer(const HttpAnswer& answer, std::string_view token,
                                   std::string_view nonce);

// Sends the request (a second time after a 403, with the token read again
// and a new nonce), logs the outcome and has the hub probed at the next
// tick. Blocks for up to two 5-second exchanges: never on the main thread.
base::Status lock_guard_request(core::Core& core);

// Shows a message to the user, titled.
using ShowMessage = std::function<void(const std::string& title, const std::string& text)>;

// The tray item's body, run on "kiv-app-guard-lock": the request, a fresh
// snapshot in every case, and on failure the message "Lock now".
void lock_now_from_menu(core::Core& core, const SnapshotPush& push_snapshot,
                        const ShowMessage& show_message);

} // namespace kiv::hub
