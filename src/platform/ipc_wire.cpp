#include "platform/ipc_wire.h"

#include <array>

#include "base/base64.h"
#include "base/json_depth.h"

namespace kiv::platform::ui::wire {

namespace {

void append_body(std::string& out, const Body& body, std::string_view json_key) {
    if (const auto* text = std::get_if<std::string>(&body)) {
        out += ",\"";
        out += json_key;
        out += "\":";
        out += text->empty() ? std::string("null") : *text;
    } else {
        out += ",\"bytes\":\"";
        out += base64_encode(std::get<Bytes>(body));
        out += '"';
    }
}

} // namespace

std::string encode(const PageMessage& message) {
    std::string out;
    switch (message.kind) {
    case PageMessage::Kind::reply:
        out = "{\"kind\":\"reply\",\"id\":" + std::to_string(message.id) +
              ",\"ok\":" + (message.ok ? "true" : "false");
        append_body(out, message.body, "json");
        break;
    case PageMessage::Kind::channel:
        out = "{\"kind\":\"channel\",\"id\":" + std::to_string(message.id);
        append_body(out, message.body, "json");
        break;
    case PageMessage::Kind::event:
        out = "{\"kind\":\"event\",\"id\":" + std::to_string(message.id) +
              ",\"listener\":" + std::to_string(message.listener) +
              ",\"event\":" + json_text(message.event);
        append_body(out, message.body, "payload");
        break;
    }
    out += '}';
    return out;
}

base::Result<IncomingCall> decode_call(std::string_view text) {
    // The readers copy and describe arguments recursively.
    if (!base::json_depth_within(text)) {
        return base::fail("the message is nested too deeply");
    }
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return base::fail("the message is not a JSON object");
    }
    auto kind = doc.find("kind");
    if (kind == doc.end() || *kind != "invoke") {
        return base::fail("the message is not an invoke message");
    }
    auto id = doc.find("id");
    std::optional<std::uint64_t> call_id;
    if (id != doc.end()) {
        call_id = json_u64(*id);
    }
    if (!call_id) {
        return base::fail("the message has no call id");
    }
    auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_string()) {
        return base::fail("the message names no command");
    }
    IncomingCall call;
    call.id = *call_id;
    call.command = cmd->get<std::string>();
    auto bytes = doc.find("bytes");
    auto payload = doc.find("payload");
    if (bytes != doc.end()) {
        if (!bytes->is_string()) {
            return base::fail("the message's bytes are not a base64 text");
        }
        auto decoded = base64_decode(bytes->get_ref<const std::string&>());
        if (!decoded) {
            return std::move(decoded).take_error();
        }
        call.payload = std::move(*decoded);
    } else if (payload != doc.end()) {
        call.payload = std::move(*payload);
    } else {
        call.payload = nlohmann::json::object();
    }
    return call;
}

} // namespace kiv::platform::ui::wire
