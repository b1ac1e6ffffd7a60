#include "platform/ipc_wire.h"

#include <array>

#include "base/json_depth.h"

namespace kiv::platform::ui::wire {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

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

std::string base64_encode(const Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

base::Result<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return base::fail("invalid base64: the length is not a multiple of 4");
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::array<int, 4> d{};
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                d[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0 || (d[k] = digit_value(c)) < 0) {
                return base::fail("invalid base64 at offset " + std::to_string(i + k));
            }
        }
        std::uint32_t n = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) {
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::uint8_t>(n));
        }
    }
    return out;
}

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
