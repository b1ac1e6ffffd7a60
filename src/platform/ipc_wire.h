#pragma once

#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/result.h"
#include "platform/ipc.h"

namespace kiv::platform::ui::wire {

// The pages' side of the IPC as JSON texts, one message each. Every backend
// carries these: the desktop backend between its page script and the web
// view, the headless host over its pipe or socket.
//
// From a page:
//   {"kind":"invoke","id":<call>,"cmd":"<command>","payload":<JSON value>}
//   {"kind":"invoke","id":<call>,"cmd":"<command>","bytes":"<base64>"}
// A channel the page made is passed inside the arguments as the object
//   {"__kiv_channel":<channel>}
// with a number the page chose; it names a channel of that page only.
//
// To a page:
//   {"kind":"reply","id":<call>,"ok":true|false,"json":<value>}
//   {"kind":"reply","id":<call>,"ok":true,"bytes":"<base64>"}
//   {"kind":"channel","id":<channel>,"json":<value>}
//   {"kind":"channel","id":<channel>,"bytes":"<base64>"}
//   {"kind":"event","id":<handler>,"listener":<event id>,"event":"<name>","payload":<value>}
//
// Events: a page listens with the command "plugin:event|listen" and the
// arguments {"event":"<name>","target":{"kind":"Any"},"handler":<handler>};
// the reply is the event id that "plugin:event|unlisten" takes as
// {"event":"<name>","eventId":<event id>}.

inline constexpr std::string_view channel_key = "__kiv_channel";

std::string encode(const PageMessage& message);

// Reads one message from a page. Anything but a well-formed invoke message
// is refused with the reason.
base::Result<IncomingCall> decode_call(std::string_view text);

using base::base64_decode;
using base::base64_encode;

} // namespace kiv::platform::ui::wire
