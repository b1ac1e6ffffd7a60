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
    auto doc = json::parse(bytes);
    if (!doc) {
        return std::move(doc).take_error();
    }
    RuntimeState state;
    Status st = json::for_each_member(*doc, "struct RuntimeState", {"lid_engaged", "hub_pid"},
                                      [&](const json::Member& m) -> Status {
                                          if (m.key == "lid_engaged") {
                                              auto b = json::as_bool(m.value);
                                              if (!b) {
                                                  return std::move(b).take_error();
                                              }
                                              state.lid_engaged = *b;
                                              return {};
                                          }
                                          if (m.value.kind == json::Value::Kind::null) {
                                              state.hub_pid.reset();
                                              return {};
                                          }
                                          auto n = json::as_unsigned(m.value, 4294967295u, "u32");
                                          if (!n) {
                                              return std::move(n).take_error();
                                          }
                                          state.hub_pid = static_cast<std::uint32_t>(*n);
                                          return {};
                                      });
    if (!st) {
        return std::move(st).take_error();
    }
    return state;
}

base::Result<std::string> runtime_state_text(const RuntimeState& state) {
    base::OrderedJson j = base::OrderedJson::object();
    j["lid_engaged"] = state.lid_engaged;
    j["hub_pid"] = state.hub_pid ? base::OrderedJson(*state.hub_pid) : base::OrderedJson(nullptr);
    return base::pretty_json(j);
}

Status write_runtime_state_file(const fs::path& path, const RuntimeState& state) {
    auto text = runtime_state_text(state);
    if (!text) {
        return std::move(text).take_error();
    }
    return platform::posix::write_file_atomically(path, *text);
}

base::Result<ChatSettings> parse_chat_settings(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) {
        return std::move(doc).take_error();
    }
    ChatSettings chat;
    Status st = json::for_each_member(
        *doc, "struct ChatSettings", {"kiv_home", "python"}, [&](const json::Member& m) -> Status {
            std::optional<fs::path>& field = m.key == "kiv_home" ? chat.kiv_home : chat.python;
            if (m.value.kind == json::Value::Kind::null) {
                field.reset();
                return {};
            }
            auto s = json::as_string(m.value);
            if (!s) {
                return std::move(s).take_error();
            }
            field = fs::path(*s);
            return {};
        });
    if (!st) {
        return std::move(st).take_error();
    }
    return chat;
}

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
    auto text = base::pretty_json(j);
    if (!text) {
        return std::move(text).take_error();
    }
    static std::mutex chat_file_mutex;
    std::lock_guard lock(chat_file_mutex);
    return platform::posix::write_file_atomically(path, *text);
}

} // namespace kiv::core
