/*
 * Converts two small records, the run's state and the chat's paths, between structs and JSON
 * files. Each parser fills a default-made struct and returns it only if the whole document was
 * accepted, so callers don't see half-read values. Each writer makes the full text before it
 * touches the file, so a failure there leaves the old file as it was.
 */
#include "core/runtime_state.h"

#include <mutex>

#include "base/strict_json.h"
#include "base/utf8.h"
#include "core/settings.h"
#include "platform/posix/files.h"

namespace kiv::core {

namespace json = base::json;
using base::Status;

base::Result<RuntimeState> parse_runtime_state(std::string_view bytes) {
    KIV_TRY_LET(doc, json::parse(bytes));
    RuntimeState state;
    Status st =
        json::for_each_member(*doc, "struct RuntimeState", {"lid_engaged", "hub_pid"},
                              [&](const json::Member& m) -> Status {
                                  if (m.key == "lid_engaged") {
                                      KIV_TRY_LET(b, json::as_bool(m.value));
                                      state.lid_engaged = *b;
                                      return {};
                                  }
                                  // Whatever is not lid_engaged is taken to be hub_pid here, so a
                                  // new name in the list above needs its own branch before this
                                  // one.
                                  if (m.value.kind == json::Value::Kind::null) {
                                      state.hub_pid.reset();
                                      return {};
                                  }
                                  // The limit is the largest 32-bit value, which keeps the cast
                                  // below exact: 4294967296 is an error and does not wrap to 0.
                                  KIV_TRY_LET(n, json::as_unsigned(m.value, 4294967295u, "u32"));
                                  state.hub_pid = static_cast<std::uint32_t>(*n);
                                  return {};
                              });
    KIV_TRY(st);
    return state;
}

base::Result<std::string> runtime_state_text(const RuntimeState& state) {
    base::OrderedJson j = base::OrderedJson::object();
    j["lid_engaged"] = state.lid_engaged;
    j["hub_pid"] = state.hub_pid ? base::OrderedJson(*state.hub_pid) : base::OrderedJson(nullptr);
    return base::pretty_json(j);
}

// Takes no lock of its own; the Core's state_file_mutex_ is what keeps its writers in order.
Status write_runtime_state_file(const fs::path& path, const RuntimeState& state) {
    KIV_TRY_LET(text, runtime_state_text(state));
    return platform::posix::write_file_atomically(path, *text);
}

base::Result<ChatSettings> parse_chat_settings(std::string_view text) {
    KIV_TRY_LET(doc, json::parse(text));
    ChatSettings chat;
    Status st = json::for_each_member(
        *doc, "struct ChatSettings", {"kiv_home", "python"}, [&](const json::Member& m) -> Status {
            // Both members have the same form, so the name only picks the field to fill; null
            // leaves it unset.
            std::optional<fs::path>& field = m.key == "kiv_home" ? chat.kiv_home : chat.python;
            if (m.value.kind == json::Value::Kind::null) {
                field.reset();
                return {};
            }
            KIV_TRY_LET(s, json::as_string(m.value));
            field = fs::path(*s);
            return {};
        });
    KIV_TRY(st);
    return chat;
}

// Every failure gives the same empty settings, without a message, and a bad file stays where it
// is, unlike in load_json_file.
ChatSettings read_chat_settings(const fs::path& path) {
    auto read = platform::posix::read_file(path, chat_settings_file_cap);
    if (read.outcome != platform::posix::ReadOutcome::ok || !base::is_valid_utf8(read.bytes)) {
        return {};
    }
    auto parsed = parse_chat_settings(read.bytes);
    return parsed ? *parsed : ChatSettings{};
}

Status write_chat_settings(const ChatSettings& settings, const fs::path& path) {
    base::OrderedJson j = base::OrderedJson::object();
    j["kiv_home"] = optional_path_json(settings.kiv_home);
    j["python"] = optional_path_json(settings.python);
    KIV_TRY_LET(text, base::pretty_json(j));
    static std::mutex chat_file_mutex;
    std::lock_guard lock(chat_file_mutex);
    return platform::posix::write_file_atomically(path, *text);
}

} // namespace kiv::core
