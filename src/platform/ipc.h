#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/ui_types.h"
#include "platform/window.h"

namespace kiv::platform::ui {

class App;

using Bytes = std::vector<std::uint8_t>;

// What a page sent with a command: one JSON value (normally an object of
// arguments) or raw bytes.
using Payload = std::variant<nlohmann::json, Bytes>;

// The body of a message to a page: JSON text, or raw bytes.
using Body = std::variant<std::string, Bytes>;

// One message from the native side to a page. The three kinds share one
// ordered stream per app, so a page receives them in the order they were
// sent.
struct PageMessage {
    enum class Kind { reply, channel, event };
    Kind kind = Kind::reply;
    // reply: the page's call id; channel: the page's channel id; event: the
    // page's handler id.
    std::uint64_t id = 0;
    // reply: answered (true) or rejected (false).
    bool ok = true;
    // event: its name and the listener id `plugin:event|listen` gave.
    std::string event;
    std::uint64_t listener = 0;
    Body body;
    // Held until the page has taken the message, or until the message is
    // dropped with its page or window: a sender that must not run ahead of
    // a slow page learns from this going away. Empty for most messages.
    std::shared_ptr<void> until_taken;
    // event: the payload is the whole current state, so a newer message of
    // the same listener replaces this one while it still waits.
    bool latest_only = false;
    // reply: the name of a latest-only event whose whole state the reply
    // carries too. The page may have got a newer event before it, so the
    // event's next emission reaches the page even when equal to the last.
    std::string carries_state_of;
    // Given by the app as it hands the message to the backend, which reports
    // the page took it by this number.
    std::uint64_t serial = 0;
};

// A member given more than once in the object a page passed as one
// argument. The payload keeps only the last of them; a reader that must
// refuse a repeated member finds it here.
struct RepeatedMember {
    std::string argument;
    std::string key;

    bool operator==(const RepeatedMember&) const = default;
};

// A command as the backend received it from a page.
struct IncomingCall {
    std::uint64_t id = 0; // the page's own number for this call
    std::string command;
    Payload payload;
    std::vector<RepeatedMember> repeated = {};
};

// What the grant check sees of a call: the command key (an app command's
// name, or "plugin:<plugin>|<command>"), the calling window's label and
// whether the calling page shows the app's own content.
struct CommandCall {
    std::string command;
    std::string window_label;
    bool local_content = false;
};

struct ReplyRoute {
    std::weak_ptr<App> app;
    WindowId window = 0;
    std::uint64_t page = 0;
    std::uint64_t call = 0;
    std::string command;
};

// Answers one call exactly once. The answer only queues the reply (it never
// waits on the main thread), so any thread may answer. A responder that
// goes without answering rejects the call with "internal error: ...", so no
// page waits for ever. Later answers are ignored and return false.
class Responder {
public:
    Responder() = default;
    explicit Responder(ReplyRoute route) : route_(std::make_unique<ReplyRoute>(std::move(route))) {}
    Responder(Responder&& other) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // `json_text` must be one JSON value.
    bool resolve_json(std::string json_text);
    // Answers with JSON that also carries the whole state of the latest-only
    // event `event` (App::emit_latest): the page then gets that event's next
    // emission even when equal to the last one, so a reply that overtook a
    // newer event never leaves the page on the older state.
    bool resolve_state(std::string json_text, std::string_view event);
    bool resolve(const nlohmann::json& value);
    bool resolve_bytes(Bytes bytes);
    // Rejects with the message as a JSON string.
    bool reject(std::string_view message);
    // Rejects with a JSON value (an object of code and message, say).
    bool reject_json(std::string json_text);

    bool answered() const { return route_ == nullptr; }

private:
    bool answer(bool ok, Body body, std::string_view carries_state_of = {});

    std::unique_ptr<ReplyRoute> route_;
};

// The sending end of a channel a page made and passed with a command.
// Messages arrive at that page, and only there, in the order sent. Sending
// only queues; it fails with "the page is gone" once the window is
// destroyed or its page has been reloaded or left.
class Channel {
public:
    Channel() = default;
    Channel(std::weak_ptr<App> app, WindowId window, std::uint64_t page, std::uint64_t id)
        : app_(std::move(app)), window_(window), page_(page), id_(id) {}

    base::Status send_json(std::string json_text) const;
    base::Status send(const nlohmann::json& value) const;
    // `until_taken` is held until the page has taken these bytes (or they
    // were dropped with the page); a failed send lets it go at once.
    base::Status send_bytes(Bytes bytes, std::shared_ptr<void> until_taken = nullptr) const;

    std::uint64_t id() const { return id_; }
    WindowId window() const { return window_; }

private:
    std::weak_ptr<App> app_;
    WindowId window_ = 0;
    std::uint64_t page_ = 0;
    std::uint64_t id_ = 0;
};

// One command call from a page, as the invoke handler receives it. The
// calling window is the backend's knowledge of where the call came from;
// nothing the page sends can change it.
class Invocation {
public:
    Invocation(std::weak_ptr<App> app, Window window, std::uint64_t page, bool local_content,
               std::string command, Payload payload, Responder responder,
               std::vector<RepeatedMember> repeated = {})
        : app_(std::move(app)), window_(std::move(window)), page_(page),
          local_content_(local_content), command_(std::move(command)), payload_(std::move(payload)),
          responder_(std::move(responder)), repeated_(std::move(repeated)) {}
    Invocation(Invocation&&) noexcept = default;
    Invocation& operator=(Invocation&&) noexcept = default;

    const std::string& command() const { return command_; }
    const Window& window() const { return window_; }
    const std::string& window_label() const { return window_.label(); }
    bool local_content() const { return local_content_; }
    std::uint64_t page() const { return page_; }
    std::shared_ptr<App> app() const { return app_.lock(); }

    const Payload& payload() const { return payload_; }
    // The JSON payload, or null when the page sent raw bytes.
    const nlohmann::json* json() const { return std::get_if<nlohmann::json>(&payload_); }
    // The raw payload, or null when the page sent JSON.
    const Bytes* bytes() const { return std::get_if<Bytes>(&payload_); }
    // Members the page gave twice inside its arguments' objects.
    const std::vector<RepeatedMember>& repeated_members() const { return repeated_; }

    Responder& responder() { return responder_; }

    // A channel the calling page made, by its id; it reaches that page only.
    Channel channel_of_page(std::uint64_t channel_id) const {
        return Channel(app_, window_.id(), page_, channel_id);
    }

private:
    std::weak_ptr<App> app_;
    Window window_;
    std::uint64_t page_ = 0;
    bool local_content_ = false;
    std::string command_;
    Payload payload_;
    Responder responder_;
    std::vector<RepeatedMember> repeated_;
};

// Returns true when it took the call (it has answered, or will); false when
// the command is not one of its own, and the app rejects it as not found.
using InvokeHandler = std::function<bool(App&, Invocation&)>;

// Serialises a JSON value for a page; invalid UTF-8 in texts is replaced.
std::string json_text(const nlohmann::json& value);

// A JSON whole number that is not negative (ids and counters), or none.
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);

} // namespace kiv::platform::ui
