/*
 * Translates between the JSON texts exchanged with a page and the structs PageMessage and
 * IncomingCall. Outgoing, encode() glues the text together by hand and leaves the body to
 * append_body(). Incoming, decode_call() checks the nesting depth, parses, then tests the fields
 * one after another and stops at the first that is wrong. While the parser runs, RepeatedMembers
 * listens in, because the finished document no longer shows that a key was written twice.
 */
#include "platform/ipc_wire.h"

#include <array>
#include <functional>
#include <set>

#include "base/base64.h"
#include "base/json_depth.h"

namespace kiv::platform::ui::wire {

namespace {

// Writes a leading comma, so at least one field must already be in out. A text body is inserted as
// it stands and must therefore be valid JSON itself; an empty one becomes null to keep the message
// parsable. Bytes go under "bytes" whatever json_key says.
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

// Follows the reader through the message and notes every key that an
// argument's object (message, "payload", argument, member) holds twice.
// Deeper objects and the message's own keys are not its business.
class RepeatedMembers {
public:
    // Called by the parser for each event. Returning true keeps the value in the document, so
    // listening changes nothing in the result.
    bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            frames_.push_back({event == Event::object_start, {}, {}});
            break;
        case Event::object_end:
        case Event::array_end:
            if (!frames_.empty()) {
                frames_.pop_back();
            }
            break;
        case Event::key:
            on_key(parsed.get_ref<const std::string&>());
            break;
        case Event::value:
            break;
        }
        return true;
    }

    std::vector<RepeatedMember> take() { return std::move(found_); }

private:
    // One open object or array. The stack of frames gives the path to the current spot, since each
    // outer frame remembers the key it is inside of.
    struct Frame {
        bool object = false;
        std::string key; // the member being read
        std::set<std::string> keys;
    };

    void on_key(const std::string& key) {
        if (frames_.empty()) {
            return;
        }
        if (frames_.size() == 1 && key == "payload") {
            found_.clear(); // a later payload replaces an earlier one
        }
        // Three open frames mean message, payload and argument. In
        // {"payload":{"opts":{"a":1,"a":2}}} the second "a" finds the keys payload and opts in the
        // outer frames, its insert fails, and {opts, a} is noted. A key one level deeper sees four
        // frames and is ignored.
        const bool argument_object = frames_.size() == 3 && frames_[0].key == "payload" &&
                                     frames_[1].object && frames_[2].object;
        if (argument_object && !frames_[2].keys.insert(key).second) {
            found_.push_back({frames_[1].key, key});
        }
        frames_.back().key = key;
    }

    std::vector<Frame> frames_;
    std::vector<RepeatedMember> found_;
};

} // namespace

// Each case starts the object and the shared line at the end closes it. For example, a successful
// reply to call 3 with the body 7 becomes {"kind":"reply","id":3,"ok":true,"json":7}.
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
    RepeatedMembers repeated;
    // std::ref is needed because the parser takes its callback by value: a copy would collect the
    // repeats and leave this object empty. The false turns off exceptions, so bad JSON comes back
    // as a discarded value.
    nlohmann::json doc = nlohmann::json::parse(text, std::ref(repeated), false);
    if (doc.is_discarded() || !doc.is_object()) {
        return base::fail("the message is not a JSON object");
    }
    auto kind = doc.find("kind");
    // A kind that is not a string compares unequal as well, so it needs no type check of its own.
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
    // Bytes win when a message carries both; the payload is then ignored and its repeated keys are
    // not handed on.
    if (bytes != doc.end()) {
        if (!bytes->is_string()) {
            return base::fail("the message's bytes are not a base64 text");
        }
        KIV_TRY_LET(decoded, base64_decode(bytes->get_ref<const std::string&>()));
        call.payload = std::move(*decoded);
    } else if (payload != doc.end()) {
        call.payload = std::move(*payload);
        call.repeated = repeated.take();
    } else {
        // A call without arguments counts as an empty JSON object, not as bytes, so a reader that
        // wants a key can report it as missing.
        call.payload = nlohmann::json::object();
    }
    return call;
}

} // namespace kiv::platform::ui::wire
