// The crash-consistency test's child: loads settings.json, state.json and
// chat.json the way the app's setup step does, then saves all three over
// and over through the app's own writers, each from a thread of its own as
// the app's threads do, with the values of ever higher rounds. Each load
// and each finished save is one line on standard output:
//
//   loaded <settings round> <state round> <chat round>   (0: no file)
//   settings <round> | state <round> | chat <round>
//   bad <what the loader said>                           (then exit 3)
//
// It never ends by itself; the test kills it.
//
//   crash_consistency_child <data folder>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/json_file.h"
#include "crash_consistency_values.h"
#include "platform/posix/process_setup.h"
#include "platform/posix/threads.h"

namespace {

using namespace kiv;
namespace crash = kiv::test::crash;

// One write of a short line to the pipe: whole, or not at all if killed.
void say(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

} // namespace

int main(int argc, char** argv) {
    platform::posix::init_process();
    if (argc != 2) {
        std::fprintf(stderr, "usage: crash_consistency_child <data folder>\n");
        return 2;
    }
    const std::filesystem::path data = argv[1];
    const auto settings_path = data / "settings.json";
    const auto state_path = data / "state.json";
    const auto chat_path = data / "chat.json";

    auto settings = core::load_json_file<core::Settings>(
        settings_path, core::parse_settings, core::Unreadable::move_aside, core::settings_file_cap);
    auto runtime = core::load_json_file<core::RuntimeState>(state_path, core::parse_runtime_state,
                                                            core::Unreadable::leave_in_place,
                                                            core::runtime_state_file_cap);
    for (const auto* message : {&settings.message, &runtime.message}) {
        if (*message) {
            say("bad " + **message);
            return 3;
        }
    }
    const core::ChatSettings chat = core::read_chat_settings(chat_path);

    // A file the loader took but that belongs to no round is as bad as a
    // file it refused.
    auto start = [](bool missing, std::optional<std::uint64_t> round) -> std::uint64_t {
        return missing ? 0 : round.value_or(UINT64_MAX);
    };
    const std::uint64_t s0 = start(settings.missing, crash::round_of(settings.value));
    const std::uint64_t t0 = start(runtime.missing, crash::round_of(runtime.value));
    const std::uint64_t c0 = start(!std::filesystem::exists(chat_path), crash::round_of(chat));
    say("loaded " + std::to_string(s0) + " " + std::to_string(t0) + " " + std::to_string(c0));
    if (s0 == UINT64_MAX || t0 == UINT64_MAX || c0 == UINT64_MAX) {
        return 3;
    }

    core::CoreConfig config;
    config.data_dir = data;
    config.log_dir = data / "logs";
    config.version = "0.0.0";
    config.home_dir = data;
    config.settings = settings.value;
    config.runtime = runtime.value;
    config.instance_id = "crash-consistency";
    core::Core core(std::move(config));

    std::vector<std::thread> threads;
    auto start_thread = [&threads](const char* name, std::function<void()> body) {
        auto t = platform::posix::start_named_thread(name, std::move(body));
        if (!t) {
            say("bad " + t.error());
            std::_Exit(3);
        }
        threads.push_back(std::move(*t));
    };
    start_thread("kiv-crash-set", [&core, s0] {
        for (std::uint64_t r = s0 + 1;; ++r) {
            {
                auto s = core.settings.lock();
                *s = crash::settings_for(r);
                core::save_settings(core, *s);
            }
            say("settings " + std::to_string(r));
        }
    });
    start_thread("kiv-crash-state", [&core, t0] {
        for (std::uint64_t r = t0 + 1;; ++r) {
            *core.runtime.lock() = crash::state_for(r);
            core::write_runtime_state(core);
            say("state " + std::to_string(r));
        }
    });
    start_thread("kiv-crash-chat", [chat_path, c0] {
        for (std::uint64_t r = c0 + 1;; ++r) {
            if (base::Status st = core::write_chat_settings(crash::chat_for(r), chat_path); !st) {
                say("bad " + st.error());
                std::_Exit(3);
            }
            say("chat " + std::to_string(r));
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    return 0;
}
