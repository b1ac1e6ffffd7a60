/*
 * Turns one argument of a page's command into a typed C++ value, or into an error whose text names
 * the command. The typed readers that take a key go through require(), which builds on find();
 * each then checks the JSON type itself before converting, so a conversion is not tried on the
 * wrong kind of value. Rejections are put together from the text builders at the top, with
 * describe() supplying the words for the offending value. raw_body() stands apart: it takes the
 * whole payload and has no key. No state is kept between calls.
 */
#include "platform/ipc_args.h"

#include <limits>

#include "platform/ipc_wire.h"

namespace kiv::platform::ui::args {

namespace {

// Scalars are shown with their value, while arrays and objects are only named, so a large argument
// does not flood the message. A string gets no backticks because its JSON text already carries
// quotes: yes becomes string "yes", and 7 becomes integer `7`.
std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "boolean `" + json_text(value) + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + json_text(value) + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + json_text(value) + "`";
    case nlohmann::json::value_t::string:
        return "string " + json_text(value);
    case nlohmann::json::value_t::array:
        return "a sequence";
    case nlohmann::json::value_t::object:
        return "a map";
    default:
        return "a value";
    }
}

} // namespace

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

base::Error missing_key(const Invocation& call, std::string_view key) {
    return base::fail("command " + call.command() + " missing required key " + std::string(key));
}

base::Error invalid_arg(const Invocation& call, std::string_view key,
                        std::string_view description) {
    return base::fail("invalid args `" + std::string(key) + "` for command `" + call.command() +
                      "`: " + std::string(description));
}

base::Error bytes_payload(const Invocation& call, std::string_view key) {
    return base::fail("command " + call.command() + " expected key " + std::string(key) +
                      " in a JSON payload, but the page sent raw bytes");
}

base::Error state_not_managed(const Invocation& call, std::string_view key) {
    return base::fail("state not managed for field `" + std::string(key) + "` on command `" +
                      call.command() + "`");
}

// Has three outcomes: an error for a raw bytes payload, a null pointer for an absent key, and
// otherwise a pointer to the value. Callers must test for both the error and the null. The pointer
// refers into the payload, so it must not outlive it.
base::Result<const nlohmann::json*> find(const Invocation& call, std::string_view key) {
    const nlohmann::json* payload = call.json();
    if (payload == nullptr) {
        return bytes_payload(call, key);
    }
    // An array or a plain number as payload counts as having no keys, so require() then reports a
    // missing key and not a wrong type.
    if (!payload->is_object()) {
        return static_cast<const nlohmann::json*>(nullptr);
    }
    auto it = payload->find(key);
    if (it == payload->end()) {
        return static_cast<const nlohmann::json*>(nullptr);
    }
    return &*it;
}

base::Result<const nlohmann::json*> require(const Invocation& call, std::string_view key) {
    auto found = find(call, key);
    // Only a null pointer means missing. A key that is present with JSON null passes here and is
    // refused later by the typed reader, as in "invalid type: null, expected a boolean".
    if (found && *found == nullptr) {
        return missing_key(call, key);
    }
    return found;
}

base::Result<bool> boolean(const Invocation& call, std::string_view key) {
    // An error from require() is returned from here unchanged. After that v holds a pointer, so *v
    // is the pointer and **v the JSON value.
    KIV_TRY_LET(v, require(call, key));
    if (!(*v)->is_boolean()) {
        return invalid_arg(call, key, invalid_type(**v, "a boolean"));
    }
    return (*v)->get<bool>();
}

base::Result<std::uint16_t> u16(const Invocation& call, std::string_view key) {
    KIV_TRY_LET(v, require(call, key));
    const nlohmann::json& value = **v;
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // Each signedness is compared in its own 64-bit type. Read as signed, 18446744073709551615
        // would turn into -1; read as unsigned, -1 would turn into a huge number.
        const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 65535
                                                         : value.get<std::int64_t>() >= 0 &&
                                                               value.get<std::int64_t>() <= 65535;
        // An integer out of range is an invalid value, not an invalid type: 70000 gives "invalid
        // value: integer `70000`, expected u16", while 1.5 falls through to the type error below.
        if (!in_range) {
            return invalid_arg(call, key,
                               "invalid value: integer `" + json_text(value) + "`, expected u16");
        }
        return static_cast<std::uint16_t>(value.get<std::int64_t>());
    }
    return invalid_arg(call, key, invalid_type(value, "u16"));
}

base::Result<double> number(const Invocation& call, std::string_view key) {
    KIV_TRY_LET(v, require(call, key));
    // Integers are accepted too and converted; beyond 2^53 a double can no longer hold every
    // integer exactly.
    if (!(*v)->is_number()) {
        return invalid_arg(call, key, invalid_type(**v, "f64"));
    }
    return (*v)->get<double>();
}

base::Result<std::string> text(const Invocation& call, std::string_view key) {
    KIV_TRY_LET(v, require(call, key));
    if (!(*v)->is_string()) {
        return invalid_arg(call, key, invalid_type(**v, "a string"));
    }
    return (*v)->get<std::string>();
}

base::Result<std::vector<std::string>> text_list(const Invocation& call, std::string_view key) {
    KIV_TRY_LET(v, require(call, key));
    if (!(*v)->is_array()) {
        return invalid_arg(call, key, invalid_type(**v, "a sequence"));
    }
    std::vector<std::string> out;
    for (const auto& item : **v) {
        // One wrong item rejects the whole list, and the message describes that item, not the
        // array: ["a", 3] gives "invalid type: integer `3`, expected a string". An empty array is
        // valid and gives an empty list.
        if (!item.is_string()) {
            return invalid_arg(call, key, invalid_type(item, "a string"));
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

base::Result<Channel> channel(const Invocation& call, std::string_view key) {
    KIV_TRY_LET(v, require(call, key));
    const nlohmann::json& value = **v;
    if (value.is_object()) {
        auto id = value.find(wire::channel_key);
        // The marker must be the object's only member, so an ordinary object that happens to hold
        // the key among others is not taken for a channel. Whatever fails these tests, a marker
        // whose number json_u64 cannot read included, ends in the same type error.
        if (id != value.end() && value.size() == 1) {
            if (auto number = json_u64(*id)) {
                return call.channel_of_page(*number);
            }
        }
    }
    return invalid_arg(call, key, invalid_type(value, "a channel"));
}

// The counterpart of find(): here a JSON payload is the error, and bytes are what is wanted.
base::Result<Bytes> raw_body(const Invocation& call) {
    const Bytes* bytes = call.bytes();
    if (bytes == nullptr) {
        return base::fail("command " + call.command() +
                          " expects raw bytes, but the page sent JSON");
    }
    return *bytes;
}

} // namespace kiv::platform::ui::args
