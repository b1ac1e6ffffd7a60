// What a page sends: one IPC message as the backends receive it, then every
// argument reader of the dispatcher on its payload. The first byte picks
// whether the rest is a whole IPC message or only a command's arguments.

#include <memory>
#include <string>

#include "base/json_depth.h"
#include "base/utf8.h"
#include "commands/arguments.h"
#include "commands/dispatcher.h"
#include "commands/web_url.h"
#include "fuzz_check.h"
#include "platform/ipc.h"
#include "platform/ipc_args.h"
#include "platform/ipc_wire.h"

namespace {

namespace ui = kiv::platform::ui;
namespace args = ui::args;
namespace commands = kiv::commands;

template <class T>
void require_message(const kiv::base::Result<T>& r) {
    if (!r) {
        KIV_FUZZ_REQUIRE(!r.error().empty());
        KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(r.error()));
    }
}

void read_every_argument(const ui::Invocation& call) {
    for (const char* key : {"on", "enabled", "useHint", "request"}) {
        require_message(args::boolean(call, key));
    }
    for (const char* key : {"cols", "rows"}) {
        require_message(args::u16(call, key));
    }
    require_message(args::number(call, "height"));
    require_message(args::text_list(call, "command"));
    for (const char* key : {"output", "exit", "events"}) {
        require_message(args::channel(call, key));
    }
    require_message(args::raw_body(call));
    require_message(commands::read_lines_arg(call));
    require_message(commands::read_sleep_mode_arg(call));
    require_message(commands::read_wizard_lang_arg(call));
    require_message(commands::read_word_arg(call, "what", {"uv", "kiv", "upgrade"}));
    require_message(commands::read_hub_settings_arg(call));

    auto url = args::text(call, "url");
    require_message(url);
    if (url) {
        KIV_FUZZ_REQUIRE(kiv::base::is_valid_utf8(*url));
        require_message(commands::parse_web_url(*url));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest = kiv::fuzz::as_text(data + 1, size - 1);
    ui::IncomingCall incoming;
    if (data[0] & 1) {
        auto decoded = ui::wire::decode_call(rest);
        require_message(decoded);
        if (!decoded) {
            return 0;
        }
        incoming = std::move(*decoded);
        if (const ui::Bytes* bytes = std::get_if<ui::Bytes>(&incoming.payload)) {
            auto again = ui::wire::base64_decode(ui::wire::base64_encode(*bytes));
            KIV_FUZZ_REQUIRE(again && *again == *bytes);
        }
    } else {
        incoming.command = "save_hub_settings";
        // Arguments arrive inside a message, whose reader refuses deeper ones.
        if (!kiv::base::json_depth_within(rest, kiv::base::json_depth_limit - 1)) {
            return 0;
        }
        nlohmann::json value = nlohmann::json::parse(rest, nullptr, false);
        if (value.is_discarded()) {
            incoming.payload = ui::Bytes(rest.begin(), rest.end());
        } else {
            incoming.payload = std::move(value);
        }
    }
    (void)commands::find_command(commands::command_table(), incoming.command);

    // A call with no app behind it: the readers only look at the payload.
    ui::Invocation call(std::weak_ptr<ui::App>(), ui::Window(), 1, true, incoming.command,
                        std::move(incoming.payload), ui::Responder());
    read_every_argument(call);

    // Whatever was read, the reply that echoes a payload is valid JSON.
    if (const nlohmann::json* json = call.json()) {
        const std::string text = ui::json_text(*json);
        KIV_FUZZ_REQUIRE(!nlohmann::json::parse(text, nullptr, false).is_discarded());
    }
    return 0;
}
