#include "shell/quit.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "chat/chats.h"
#include "core/sleep.h"
#include "hub/supervisor.h"
#include "platform/posix/threads.h"
#include "shell/panel.h"

namespace kiv::shell {

namespace {

namespace ui = platform::ui;

// Decides the one acting quit when the chat state is not registered (the
// setup failed early); otherwise its quitting flag does.
std::atomic<bool> quitting_without_chats{false};

bool claim_quit(const Services& services) {
    if (std::shared_ptr<chat::Chats> chats = services.chats) {
        return !chats->quitting.exchange(true);
    }
    return !quitting_without_chats.exchange(true);
}

// Every session ends on a thread of its own, all at once; the hub is not
// touched before the last one has ended.
void stop_chat_sessions(chat::Chats& chats) {
    (void)chats.quitting.exchange(true);
    std::map<std::string, std::shared_ptr<chat::PtySession>> sessions =
        chat::take_all_sessions(chats);
    std::vector<std::thread> threads;
    for (auto& entry : sessions) {
        std::shared_ptr<chat::PtySession> session = std::move(entry.second);
        try {
            threads.emplace_back([session]() mutable {
                try {
                    chat::close_and_stop_session(std::move(session));
                } catch (...) {
                    // A stop that failed is passed over; the quit goes on.
                }
            });
            session.reset();
        } catch (const std::system_error&) {
            // No thread for this one: it is stopped here instead.
            chat::close_and_stop_session(std::move(session));
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

} // namespace

void stop_hub_at_quit(core::Supervisor& s, const HubStopTimings& timings) {
    if (!s.process) {
        return;
    }
    const core::Instant wait_start = timings.now();
    // Sends nothing when the switch asked for the stop already.
    (void)hub::request_hub_stop(s, wait_start);
    while (true) {
        const core::Instant now = timings.now();
        (void)hub::reap_hub_process(s, now);
        if (!s.process) {
            return;
        }
        if (now >= wait_start && now - wait_start >= timings.limit) {
            hub::kill_hub(s, "it did not stop in time while the app quit");
            timings.sleep(timings.after_kill);
            (void)hub::reap_hub_process(s, timings.now());
            return;
        }
        timings.sleep(timings.poll);
    }
}

void shutdown(const Services& services, const HubStopTimings& timings) {
    if (std::shared_ptr<chat::Chats> chats = services.chats) {
        stop_chat_sessions(*chats);
    }
    std::shared_ptr<core::Core> core = services.core;
    if (!core || core->shut_down.exchange(true)) {
        return;
    }
    core->quitting = true;

    {
        // A switch of the hub still under way ends first; any later one
        // sees the quit and starts nothing.
        std::lock_guard serial(core->hub_switch_change);
        auto s = core->supervisor.lock();
        s->switch_on = false;
        s->restart_at.reset();
        stop_hub_at_quit(*s, timings);
    }
    {
        auto runtime = core->runtime.lock();
        runtime->hub_pid.reset();
    }

    std::optional<std::string> sleep_message;
    bool lid_engaged = false;
    {
        // A sleep-mode change still under way finishes first, so it cannot
        // put keep-awake back after this.
        std::lock_guard serial(core->sleep_mode_change);
        auto power = core->power.lock();
        if (power->lid_engaged) {
            sleep_message = core::reenable_sleep(core->system_power(), *power);
        }
        core::release_keep_awake(power->keep_awake);
        power->keep_awake = nullptr;
        power->effective = core::SleepMode::normal;
        lid_engaged = power->lid_engaged;
    }
    {
        auto runtime = core->runtime.lock();
        runtime->lid_engaged = lid_engaged;
    }
    core::write_runtime_state(*core);
    if (sleep_message) {
        core->logger->log_line("sleep: " + *sleep_message);
    }
    core->logger->log_text(quit_log_line);
}

void run_quit_thread(const std::shared_ptr<ui::App>& app, const Services& services, bool restart,
                     const HubStopTimings& timings) {
    shutdown(services, timings);
    if (!restart) {
        if (!app->exit(0)) {
            app->exit_process(0);
        }
        return;
    }
    if (!app->restart()) {
        // The loop is gone: start the app again directly.
        app->exit_process(ui::restart_exit_code);
    }
}

std::function<void(ui::App&)> restart_quit(std::weak_ptr<const Services> services) {
    return [services = std::move(services)](ui::App& app) {
        if (std::shared_ptr<const Services> parts = services.lock()) {
            quit_app(app, *parts, true);
        }
    };
}

void quit_app(ui::App& app, const Services& services, bool restart, const HubStopTimings& timings) {
    if (!claim_quit(services)) {
        return;
    }
    // From here on nothing starts a hub, even before the shutdown runs.
    if (std::shared_ptr<core::Core> core = services.core) {
        core->quitting = true;
    }
    hide_panel(app);
    // Hidden, not closed: no close handler runs and the pages stay alive
    // until the process ends.
    for (const ui::Window& window : app.windows()) {
        (void)window.hide();
    }
    std::shared_ptr<ui::App> self = app.shared_from_this();
    base::Status started =
        platform::posix::spawn_named_thread("kiv-app-quit", [self, services, restart, timings] {
            run_quit_thread(self, services, restart, timings);
        });
    if (!started) {
        std::fprintf(stderr, "kiv-app: quit thread could not start: %s\n", started.error().c_str());
        // Without the thread the quit would stop here, with the windows
        // hidden, the hub running and every later quit ignored: it runs on
        // this thread instead.
        run_quit_thread(self, services, restart, timings);
    }
}

} // namespace kiv::shell
