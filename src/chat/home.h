#pragma once

// The chat home: the assistant checkout the chat windows run their
// terminal interface from. Found in KIV_HOME or chat.json, or chosen from
// the hub's folder or a folder picker; checked by asking its interpreter
// for the assistant's version, then kept for the run and remembered in
// chat.json.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::core {
class Core;
}

namespace kiv::platform::ui {
class App;
}

namespace kiv::chat {

namespace fs = std::filesystem;

struct Chats;

// A checkout that passed `check_home`.
struct ChatHome {
    fs::path home;       // canonical: absolute, symbolic links resolved
    fs::path python;     // the interpreter that answered
    std::string version; // its version line, "kiv-core ..."

    bool operator==(const ChatHome&) const = default;
};

// Where the chat home came from.
enum class HomeSource { env, saved, picked, hub };

// "env", "saved", "picked" or "hub".
std::string_view home_source_name(HomeSource source);

// The chosen home with its source, as `Chats` keeps it.
struct ChosenHome {
    ChatHome home;
    HomeSource source = HomeSource::env;

    bool operator==(const ChosenHome&) const = default;
};

// The answer of `home_status` and `choose_home`.
struct HomeStatus {
    struct Ready {
        std::string home;
        HomeSource source = HomeSource::env;
        std::string version;
        bool operator==(const Ready&) const = default;
    };
    struct Choose {
        std::optional<std::string> hint;
        std::optional<std::string> problem;
        bool operator==(const Choose&) const = default;
    };

    std::optional<Ready> ready; // set for the ready answer
    Choose choose;              // used when `ready` is empty

    bool is_ready() const { return ready.has_value(); }
    bool operator==(const HomeStatus&) const = default;
};

// What the operations below read of the rest of the app. `hub_home` is the
// hub settings' kiv_home as stored (none when unset); `env_home` is the
// process's KIV_HOME (none when unset or not valid UTF-8).
struct HomeInputs {
    std::optional<std::string> hub_home;
    std::optional<std::string> env_home;
};

// The inputs of this process: the hub settings through `core` (none: no
// hub folder) and KIV_HOME from the environment.
HomeInputs current_home_inputs(core::Core* core);

// The hub settings' kiv_home when present and not empty, as stored.
std::optional<std::string> hub_checkout_hint(const HomeInputs& inputs);

// Checks a candidate folder: a folder, with an interpreter (its
// .venv/bin/python, else `saved_python`) that answers the version probe
// within 30 s. The failure is the text shown to the user.
base::Result<ChatHome> check_home(const fs::path& folder,
                                  const std::optional<fs::path>& saved_python);

// Checks the folder and remembers it in chat.json (keeping chat.json's
// python); a failed save is reported on standard error only.
base::Result<ChosenHome> adopt_home(Chats& chats, const fs::path& folder, HomeSource source);

// Keeps the home for the rest of the run and answers ready.
HomeStatus set_chat_home(Chats& chats, const ChatHome& home, HomeSource source);

// The chosen home of this run, if there is one (copied under the home lock).
std::optional<ChosenHome> chosen_home(Chats& chats);
// Forgets the chosen home, so the next `home_status` resolves again.
void clear_chat_home(Chats& chats);

HomeStatus choose_status(std::optional<std::string> hint, std::optional<std::string> problem);

// The work of `home_status`.
HomeStatus resolve_home(Chats& chats, const HomeInputs& inputs);

// Shows the folder picker starting at the given folder and waits: the
// chosen folder, none when cancelled, or the picker's error when its
// answer is no local path.
using PickFolder = std::function<base::Result<std::optional<fs::path>>(const fs::path&)>;

// The work of `choose_home`; `pick` is called only when `use_hint` is
// false.
HomeStatus choose_home_blocking(Chats& chats, const HomeInputs& inputs, bool use_hint,
                                const PickFolder& pick);

// The picker of the app: "Choose your kiv checkout (KIV_HOME)", over the
// calling window when it is still there.
base::Result<std::optional<fs::path>> pick_home_folder(platform::ui::App& app,
                                                       const std::string& window_label,
                                                       const fs::path& starting_folder);

// The answer as the page reads it (keys in their fixed order).
std::string serialize_home_status(const HomeStatus& status);

} // namespace kiv::chat
