/*
 * Decides which checkout folder the chat windows run the assistant from, and reports a status that
 * is either ready or asks the user to choose. A candidate folder goes through check_home, which
 * runs an interpreter for it to learn the version, before set_chat_home puts it in the shared
 * Chats. resolve_home tries the home in memory, then KIV_HOME, then the saved settings;
 * choose_home_blocking takes a folder from the hub or the picker and also saves it through
 * adopt_home. The check starts a process and may take a while, so it runs without the home lock.
 */
#include "chat/home.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "chat/chats.h"
#include "chat/core_command.h"
#include "core/command_line.h"
#include "core/core.h"
#include "core/runtime_state.h"
#include "hub/captured.h"
#include "hub/command_spec.h"
#include "platform/app.h"
#include "platform/dialog.h"

namespace kiv::chat {

namespace {

constexpr std::chrono::seconds version_check_limit{30};

constexpr const char* picker_title = "Choose your kiv checkout (KIV_HOME)";

bool is_folder(const fs::path& path) {
    // stat follows symbolic links, so a link to a folder counts as one.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string text_of(const fs::path& path) {
    return hub::path_text(path);
}

std::string no_interpreter_text(const fs::path& home) {
    return text_of(home) +
           " has no .venv/bin/python, and kiv has not found an installed kiv-core yet. Run Set up "
           "kiv… from the menu, or pick a kiv checkout (the folder with kiv.toml) after `uv sync "
           "--all-packages` in it.";
}

} // namespace

std::string_view home_source_name(HomeSource source) {
    switch (source) {
    case HomeSource::env:
        return "env";
    case HomeSource::saved:
        return "saved";
    case HomeSource::picked:
        return "picked";
    case HomeSource::hub:
        return "hub";
    }
    return "env";
}

// `core` may be null; the hub's folder is then left unset and only the environment is read.
HomeInputs current_home_inputs(core::Core* core) {
    HomeInputs inputs;
    if (core != nullptr) {
        if (auto home = core::clone_settings(*core).hub.kiv_home) {
            inputs.hub_home = text_of(*home);
        }
    }
    // A KIV_HOME that is not valid UTF-8 is treated as if it were unset.
    if (const char* env = std::getenv("KIV_HOME"); env != nullptr && base::is_valid_utf8(env)) {
        inputs.env_home = std::string(env);
    }
    return inputs;
}

std::optional<std::string> hub_checkout_hint(const HomeInputs& inputs) {
    // An empty hub setting counts as no hint, so callers need only test whether there is a value.
    if (inputs.hub_home && !inputs.hub_home->empty()) {
        return inputs.hub_home;
    }
    return std::nullopt;
}

// Goes from the cheapest test to the dearest: the folder exists, its path resolves, an interpreter
// is found, and that interpreter answers the "version" sub-command. It changes neither Chats nor
// the settings file, so a failure leaves both as they were.
base::Result<ChatHome> check_home(const fs::path& folder,
                                  const std::optional<fs::path>& saved_python) {
    if (!is_folder(folder)) {
        return base::fail(text_of(folder) + " is not a folder.");
    }
    std::error_code ec;
    // From here on the absolute path without symbolic links is used, so the command's folder and
    // the stored home are the same path. With `ec` passed, a failure is reported there instead of
    // thrown.
    fs::path home = fs::canonical(folder, ec);
    if (ec) {
        return base::fail(text_of(folder) + " cannot be opened: " + ec.message());
    }
    std::optional<fs::path> python = hub::venv_python(home, saved_python);
    if (!python) {
        return base::fail(no_interpreter_text(home));
    }
    const core::CommandSpec command = core_command(home, *python, "version");
    KIV_TRY_LET(ran, hub::run_captured(command, version_check_limit));
    auto version = hub::parse_core_version(*ran);
    if (version) {
        return ChatHome{std::move(home), std::move(*python), std::move(*version)};
    }
    // No exit code means the process ended by a signal. With exit code 2 and no error text the
    // message ends in "failed (exit code 2)."; with error text, that follows after a colon.
    const std::optional<int> code = ran->exit_code();
    const std::string exit_text =
        code ? "exit code " + std::to_string(*code) : "killed by a signal";
    const std::string line = core::command_line_text(command);
    if (!version.error().empty()) {
        return base::fail("`" + line + "` failed (" + exit_text + "): " + version.error());
    }
    return base::fail("`" + line + "` failed (" + exit_text + ").");
}

// Checks a folder and saves it for the next run, but does not make it the current home; the caller
// does that with set_chat_home.
base::Result<ChosenHome> adopt_home(Chats& chats, const fs::path& folder, HomeSource source) {
    // Read before the check because the saved interpreter takes part in it. The same record is
    // written back with only kiv_home changed, which keeps the other settings, and a failed check
    // returns before anything is written.
    core::ChatSettings saved = core::read_chat_settings(chats.chat_json_path);
    KIV_TRY_LET(checked, check_home(folder, saved.python));
    saved.kiv_home = fs::path(checked->home.native());
    if (auto written = core::write_chat_settings(saved, chats.chat_json_path); !written) {
        // The home serves this run all the same; only the next run forgets it.
        std::fprintf(stderr, "kiv: %s could not be saved: %s\n",
                     text_of(chats.chat_json_path).c_str(), written.error().c_str());
    }
    return ChosenHome{std::move(*checked), source};
}

// The right side of the assignment is evaluated first, so the home is copied before the lock is
// taken, and the lock is released at the end of that statement.
HomeStatus set_chat_home(Chats& chats, const ChatHome& home, HomeSource source) {
    HomeStatus status;
    status.ready = HomeStatus::Ready{text_of(home.home), source, home.version};
    *chats.chat_home.lock() = ChosenHome{home, source};
    return status;
}

std::optional<ChosenHome> chosen_home(Chats& chats) {
    return chats.chat_home.copy();
}

void clear_chat_home(Chats& chats) {
    std::optional<ChosenHome> gone;
    // The old home is swapped into a local and destroyed when the function returns, after the lock
    // has been released.
    gone.swap(*chats.chat_home.lock());
}

HomeStatus choose_status(std::optional<std::string> hint, std::optional<std::string> problem) {
    HomeStatus status;
    status.choose = HomeStatus::Choose{std::move(hint), std::move(problem)};
    return status;
}

HomeStatus resolve_home(Chats& chats, const HomeInputs& inputs) {
    std::optional<std::string> hint = hub_checkout_hint(inputs);
    // A home already chosen in this run wins over KIV_HOME and the saved folder, and is reported
    // without another check.
    if (std::optional<ChosenHome> known = chosen_home(chats)) {
        HomeStatus status;
        status.ready =
            HomeStatus::Ready{text_of(known->home.home), known->source, known->home.version};
        return status;
    }

    const core::ChatSettings saved = core::read_chat_settings(chats.chat_json_path);
    fs::path folder;
    HomeSource source = HomeSource::env;
    // A KIV_HOME of only white space counts as unset. Any other value rules out the saved folder,
    // even when the check then fails: the user is asked to choose rather than being moved silently
    // to another checkout.
    if (inputs.env_home && !base::trim_unicode(*inputs.env_home).empty()) {
        folder = fs::path(*inputs.env_home);
    } else if (saved.kiv_home && !saved.kiv_home->empty()) {
        folder = *saved.kiv_home;
        source = HomeSource::saved;
    } else {
        return choose_status(std::move(hint), std::nullopt);
    }

    auto checked = check_home(folder, saved.python);
    if (!checked) {
        const char* lead = source == HomeSource::env
                               ? "KIV_HOME is set to a folder kiv cannot use. "
                               : "The folder chosen earlier no longer works. ";
        return choose_status(std::move(hint), lead + checked.error());
    }
    // Stored for this run only; unlike adopt_home, this path writes nothing to the settings file.
    return set_chat_home(chats, *checked, source);
}

// Blocks while the picker is open and while the folder is checked. Each failure returns a choose
// status and leaves the current home in place. `pick` is called only when `use_hint` is false.
HomeStatus choose_home_blocking(Chats& chats, const HomeInputs& inputs, bool use_hint,
                                const PickFolder& pick) {
    std::optional<std::string> hint = hub_checkout_hint(inputs);
    fs::path folder;
    HomeSource source = HomeSource::hub;
    if (use_hint) {
        if (!hint) {
            return choose_status(std::nullopt, "The hub has no kiv checkout set yet.");
        }
        folder = fs::path(*hint);
    } else {
        auto picked = pick(hint ? fs::path(*hint) : chats.home_dir);
        if (!picked) {
            return choose_status(std::move(hint), "That folder cannot be used: " + picked.error());
        }
        // Neither a folder nor an error: the user is asked again, with no problem to show.
        if (!*picked) {
            return choose_status(std::move(hint), std::nullopt);
        }
        folder = std::move(**picked);
        source = HomeSource::picked;
    }
    auto adopted = adopt_home(chats, folder, source);
    if (!adopted) {
        return choose_status(std::move(hint), adopted.error());
    }
    // Reached only after the check has passed, even if saving the settings failed, since
    // adopt_home merely logs that.
    return set_chat_home(chats, adopted->home, adopted->source);
}

base::Result<std::optional<fs::path>> pick_home_folder(platform::ui::App& app,
                                                       const std::string& window_label,
                                                       const fs::path& starting_folder) {
    platform::ui::FolderDialog dialog;
    dialog.title = picker_title;
    dialog.starting_folder = starting_folder;
    dialog.parent = window_label;
    return app.pick_folder_and_wait(std::move(dialog));
}

// When `ready` is set, the choose part is ignored. The keys come out in the order they are added,
// because ordered_json keeps insertion order.
std::string serialize_home_status(const HomeStatus& status) {
    nlohmann::ordered_json out;
    if (status.ready) {
        out["state"] = "ready";
        // dump() throws on strings that are not valid UTF-8, and a path may hold any bytes, so
        // texts from outside are repaired first.
        out["home"] = base::utf8_lossy(status.ready->home);
        out["source"] = std::string(home_source_name(status.ready->source));
        out["version"] = base::utf8_lossy(status.ready->version);
    } else {
        const auto text = [](const std::optional<std::string>& value) {
            // A missing text becomes JSON null, so both keys are present in every choose status.
            return value ? nlohmann::ordered_json(base::utf8_lossy(*value))
                         : nlohmann::ordered_json(nullptr);
        };
        out["state"] = "choose";
        out["hint"] = text(status.choose.hint);
        out["problem"] = text(status.choose.problem);
    }
    return out.dump();
}

} // namespace kiv::chat
