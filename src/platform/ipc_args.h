#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/result.h"
#include "platform/ipc.h"

namespace kiv::platform::ui::args {

// Readers of a command's arguments with the framework's rejection texts.
// Each names the command and the key; a wrongly typed value adds the JSON
// reader's own description ("invalid type: string \"yes\", expected a
// boolean"). Keys are matched exactly; keys nobody reads are ignored.

// The value under `key`: absent when the payload has no such key (a payload
// that is not an object holds no keys). Raw bytes fail, since they hold no
// keys to read.
base::Result<const nlohmann::json*> find(const Invocation& call, std::string_view key);
// As find, but a missing key fails.
base::Result<const nlohmann::json*> require(const Invocation& call, std::string_view key);

base::Result<bool> boolean(const Invocation& call, std::string_view key);
base::Result<std::uint16_t> u16(const Invocation& call, std::string_view key);
base::Result<double> number(const Invocation& call, std::string_view key);
base::Result<std::string> text(const Invocation& call, std::string_view key);
base::Result<std::vector<std::string>> text_list(const Invocation& call, std::string_view key);
// A channel the calling page passed under `key`; see ipc_wire.h for how a
// page writes a channel into its arguments.
base::Result<Channel> channel(const Invocation& call, std::string_view key);
// The raw request body (a command sent with bytes, such as pty_write).
base::Result<Bytes> raw_body(const Invocation& call);

// The texts, for readers written elsewhere (a fixed set of words, say).
base::Error missing_key(const Invocation& call, std::string_view key);
base::Error invalid_arg(const Invocation& call, std::string_view key, std::string_view description);
base::Error bytes_payload(const Invocation& call, std::string_view key);
// "invalid type: <what the value is>, expected <expected>".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
// A part of the app the command needs (named by `key`) is missing: the app
// was built without it.
base::Error state_not_managed(const Invocation& call, std::string_view key);

} // namespace kiv::platform::ui::args
