/*
 * Turns answers to page commands and channel sends into PageMessages and hands them to the app's
 * send_to_page. A Responder owns its route until the first answer, which uses it up; a Channel
 * keeps its address and can send repeatedly. Both hold the app weakly and lock it for each send,
 * so neither keeps it alive between sends.
 */
#include "platform/ipc.h"

#include "platform/app.h"

namespace kiv::platform::ui {

std::string json_text(const nlohmann::json& value) {
    // Without the replace handler, dump would throw on invalid UTF-8, and a throw from ~Responder
    // or the noexcept move assignment would end the process.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::uint64_t> json_u64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // A value built from a signed int lands here: 5 gives 5, -1 gives none. Values above the int64
    // maximum were already returned as unsigned, and 3.0 is a float, so it gives none.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

Responder& Responder::operator=(Responder&& other) noexcept {
    // Self-assignment must not reject the call this responder still owes.
    if (this != &other) {
        if (route_) {
            answer(false, json_text("internal error: the command " + route_->command +
                                    " ended without an answer"));
        }
        route_ = std::move(other.route_);
    }
    return *this;
}

Responder::~Responder() {
    // A moved-from or answered responder has no route and sends nothing.
    if (route_) {
        answer(false, json_text("internal error: the command " + route_->command +
                                " ended without an answer"));
    }
}

bool Responder::answer(bool ok, Body body, std::string_view carries_state_of) {
    if (!route_) {
        return false;
    }
    // Taking the route first marks the call answered, even if the app turns out to be gone.
    std::unique_ptr<ReplyRoute> route = std::move(route_);
    if (auto app = route->app.lock()) {
        PageMessage message;
        message.kind = PageMessage::Kind::reply;
        message.id = route->call;
        message.ok = ok;
        message.body = std::move(body);
        message.carries_state_of = carries_state_of;
        // A page that has gone takes no answer; that is not the caller's concern.
        (void)app->send_to_page(route->window, route->page, std::move(message));
    }
    return true;
}

bool Responder::resolve_json(std::string json) {
    return answer(true, std::move(json));
}

bool Responder::resolve_state(std::string json, std::string_view event) {
    return answer(true, std::move(json), event);
}

bool Responder::resolve(const nlohmann::json& value) {
    return answer(true, json_text(value));
}

bool Responder::resolve_bytes(Bytes bytes) {
    return answer(true, std::move(bytes));
}

bool Responder::reject(std::string_view message) {
    return answer(false, json_text(nlohmann::json(std::string(message))));
}

bool Responder::reject_json(std::string json) {
    return answer(false, std::move(json));
}

base::Status Channel::send_json(std::string json) const {
    // A default-built channel has no app, so it fails here too.
    auto app = app_.lock();
    if (!app) {
        return base::fail("the page is gone");
    }
    PageMessage message;
    message.kind = PageMessage::Kind::channel;
    message.id = id_;
    message.body = std::move(json);
    return app->send_to_page(window_, page_, std::move(message));
}

base::Status Channel::send(const nlohmann::json& value) const {
    return send_json(json_text(value));
}

base::Status Channel::send_bytes(Bytes bytes, std::shared_ptr<void> until_taken) const {
    auto app = app_.lock();
    if (!app) {
        return base::fail("the page is gone");
    }
    PageMessage message;
    message.kind = PageMessage::Kind::channel;
    message.id = id_;
    message.body = std::move(bytes);
    message.until_taken = std::move(until_taken);
    return app->send_to_page(window_, page_, std::move(message));
}

} // namespace kiv::platform::ui
