/*
 * Turns the app's update settings into an updater, runs checks with it off the calling thread and
 * reports what they find. A check starts in check_for_update, from the daily loop or from the
 * user, and goes on in run_update_check on a runtime worker, which ends in a log line, a message
 * or the install prompt. The `checking` flag joins the two halves: the first claims it, and the
 * worker releases it once the updater has answered. `offered` keeps the daily loop from prompting
 * again for the same version. Each check builds a new updater from the unchanging config.
 */
#include "update/updates.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "base/text.h"
#include "core/app_log.h"
#include "core/core.h"
#include "platform/posix/threads.h"
#include "update/install.h"

namespace kiv::update {

namespace {

// The manifest is small; the program file is not, and may come slowly.
constexpr std::size_t manifest_limit = 1 << 20;
// 1 << 30 is 1,073,741,824 bytes (1 GiB), against 1,048,576 (1 MiB) for the manifest.
constexpr std::size_t download_limit = std::size_t{1} << 30;
constexpr std::chrono::seconds manifest_timeout{60};

// The leftovers of earlier installations, swept once the thread starts: off
// the main thread, so start-up does not wait for the folder listing.
void remove_leftovers_at_start(ui::App& app, const Updates& updates) {
    if (!has_updater_key(updates.config)) {
        return;
    }
    // A failure is passed over here; a later check builds the updater the same way and logs the
    // error.
    auto made = make_updater(updates.config, app.identity().version);
    if (made) {
        remove_install_leftovers(updates, **made);
    }
}

void sleep_whole(const UpdateLoopTimings& timings, std::chrono::steady_clock::duration d) {
    if (timings.sleep) {
        timings.sleep(d);
        return;
    }
    // sleep_for resumes after a signal for the time that is left.
    std::this_thread::sleep_for(d);
}

// The lock is a temporary that ends with the statement, so callers can go on to show messages
// without holding it.
void clear_checking(Updates& updates) {
    *updates.checking.lock() = false;
}

} // namespace

base::Result<std::shared_ptr<const updater::Updater>>
make_updater(const UpdaterConfig& config, const std::string& running_version) {
    // `entry` may refer to this null value, so it has to live as long as `entry` does. A missing
    // entry thus reaches read_updater_settings as JSON null.
    const nlohmann::ordered_json none;
    const nlohmann::ordered_json& entry =
        config.plugins.is_object() && config.plugins.contains("updater")
            ? config.plugins.at("updater")
            : none;
    base::Result<updater::UpdaterSettings> settings = updater::read_updater_settings(entry);
    KIV_TRY(settings);
    updater::UpdaterOptions options;
    options.current_version = running_version;
    options.program = config.program;
    // Both fetches start from this copy, so the loopback rule and the user agent cannot differ
    // between them. The low-speed limits are added to the download alone; the manifest has just
    // its size and total time.
    updater::FetchOptions fetch;
    fetch.allow_loopback_http = config.allow_loopback_http;
    fetch.user_agent = "kiv/" + running_version;
    options.manifest_fetch = fetch;
    options.manifest_fetch.max_bytes = manifest_limit;
    options.manifest_fetch.total_timeout = manifest_timeout;
    options.download_fetch = fetch;
    options.download_fetch.max_bytes = download_limit;
    options.download_fetch.total_timeout = config.download_limits.total;
    options.download_fetch.low_speed_bytes = config.download_limits.low_speed_bytes;
    options.download_fetch.low_speed_time = config.download_limits.low_speed_time;
    base::Result<updater::Updater> built =
        updater::Updater::build(std::move(*settings), std::move(options));
    KIV_TRY(built);
    return std::shared_ptr<const updater::Updater>(
        std::make_shared<updater::Updater>(std::move(*built)));
}

// The locked pointer keeps the core alive for the length of the call; once the core is gone,
// log_app gets null.
void Updates::log(std::string text) const {
    std::shared_ptr<core::Core> owner = core.lock();
    core::log_app(owner.get(), std::move(text));
}

std::optional<std::string> updater_pubkey(const nlohmann::ordered_json& plugins) {
    if (!plugins.is_object()) {
        return std::nullopt;
    }
    auto entry = plugins.find("updater");
    if (entry == plugins.end() || !entry->is_object()) {
        return std::nullopt;
    }
    auto key = entry->find("pubkey");
    if (key == entry->end() || !key->is_string()) {
        return std::nullopt;
    }
    // get_ref throws on another type, so the is_string test must come first. The text is returned
    // untrimmed: " abc " keeps its spaces, while "  " counts as no key.
    const std::string& text = key->get_ref<const std::string&>();
    if (base::is_blank(text)) {
        return std::nullopt;
    }
    return text;
}

bool has_updater_key(const UpdaterConfig& config) {
    return updater_pubkey(config.plugins).has_value();
}

void remove_install_leftovers(const Updates& updates, const updater::Updater& updater) {
    for (const std::filesystem::path& path : updater.remove_leftovers()) {
        updates.log("updates: removed " + path.string() +
                    ", left by an installation that did not finish");
    }
}

std::string no_key_message(const std::string& download_host) {
    return "This build of kiv cannot update itself: it has no updater key. Release builds from " +
           download_host +
           "/download have one; a build from the checkout is updated by building it again.";
}

void show_update_message(ui::App& app, ui::MessageKind kind, std::string text) {
    ui::MessageDialog dialog;
    dialog.kind = kind;
    dialog.title = update_dialog_title;
    dialog.text = std::move(text);
    // A message that cannot be shown is dropped, as the prompt is.
    (void)app.show_message(std::move(dialog));
}

void check_for_update(ui::App& app, const std::shared_ptr<Updates>& updates, bool interactive) {
    if (!updates) {
        core::log_app(nullptr, "updates: the update state is missing; nothing to check");
        return;
    }
    if (!has_updater_key(updates->config)) {
        updates->log(no_key_log_line);
        if (interactive) {
            show_update_message(app, ui::MessageKind::info,
                                no_key_message(updates->config.download_host));
        }
        return;
    }
    // Reading and setting happen under one lock, so of two callers at the same moment just one
    // sees false and goes on. Every path after this must lead to clear_checking, or later checks
    // would be turned away.
    const bool was_running = std::exchange(*updates->checking.lock(), true);
    if (was_running) {
        if (interactive) {
            show_update_message(app, ui::MessageKind::info, already_checking_text);
        }
        return;
    }
    // The worker may outlive the caller's reference, so it holds its own. This needs an app
    // already owned by a shared_ptr; otherwise shared_from_this throws.
    std::shared_ptr<ui::App> self = app.shared_from_this();
    base::Status started = app.runtime().spawn(
        [self, updates, interactive] { run_update_check(self, updates, interactive); });
    if (!started) {
        // No check will clear the flag: clear it here so the next one runs.
        clear_checking(*updates);
        updates->log("updates: the check failed: " + started.error());
        if (interactive) {
            show_update_message(app, ui::MessageKind::error,
                                "kiv could not look for an update: " + started.error());
        }
    }
}

void run_update_check(const std::shared_ptr<ui::App>& app, const std::shared_ptr<Updates>& updates,
                      bool interactive) {
    const std::string& running = app->identity().version;

    // Kept beside the release so that the prompt receives the very updater that found it.
    std::shared_ptr<const updater::Updater> found_by;
    base::Result<std::optional<updater::Release>> found = base::fail("the updater has no settings");
    auto made = make_updater(updates->config, running);
    if (made) {
        found_by = *made;
        found = found_by->check();
    } else {
        found = std::move(made).take_error();
    }
    // Released before anything is shown: the flag also guards installations, and a dialog left
    // open must not block the next check.
    clear_checking(*updates);
    if (!found) {
        updates->log("updates: the check failed: " + found.error());
        if (interactive) {
            show_update_message(*app, ui::MessageKind::error,
                                "kiv could not look for an update: " + found.error());
        }
        return;
    }
    // `found` has three outcomes: an error, handled above, success without a release, and a
    // release.
    if (!*found) {
        updates->log("updates: none");
        if (interactive) {
            show_update_message(*app, ui::MessageKind::info,
                                "kiv " + running + " is the newest version.");
        }
        return;
    }
    // A reference into `found`, emptied by the move into the prompt below; the log line and the
    // comparison must come before that.
    updater::Release& release = **found;
    updates->log("updates: kiv " + release.version + " is available");
    // If 1.3.0 was offered yesterday, today's daily check stays silent on 1.3.0 but prompts for
    // 1.4.0. A check the user asked for neither reads nor sets `offered`, so it always prompts.
    // The block also ends the lock before the prompt opens.
    if (!interactive) {
        auto offered = updates->offered.lock();
        if (*offered == release.version) {
            return;
        }
        *offered = release.version;
    }
    show_install_prompt(*app, updates, FoundRelease{std::move(found_by), std::move(release)});
}

void update_loop(const std::shared_ptr<ui::App>& app, const std::shared_ptr<Updates>& updates,
                 const UpdateLoopTimings& timings) {
    remove_leftovers_at_start(*app, *updates);
    sleep_whole(timings, timings.first_wait);
    while (true) {
        // Locked anew each round and dropped before the sleep, so this thread does not keep the
        // core alive between checks.
        if (std::shared_ptr<core::Core> core = updates->core.lock()) {
            // Read each round, so a changed setting takes effect at the next one without a
            // restart, up to 86,400 seconds later by default.
            if (core::clone_settings(*core).check_updates) {
                check_for_update(*app, updates, false);
            }
        }
        sleep_whole(timings, timings.period);
    }
}

void spawn_update_thread(std::shared_ptr<ui::App> app, std::shared_ptr<Updates> updates,
                         UpdateLoopTimings timings) {
    if (!updates) {
        return;
    }
    base::Status started =
        platform::posix::spawn_named_thread(update_thread_name, [app, updates, timings]() {
            // An exception that left the thread's body would end the whole process. Caught here,
            // it costs the daily checks for the rest of the run, while checks the user starts
            // still work.
            try {
                update_loop(app, updates, timings);
            } catch (...) {
                updates->log("updates: the update thread stopped");
            }
        });
    if (!started) {
        std::fprintf(stderr, "kiv: the update thread could not start: %s\n",
                     started.error().c_str());
        std::fflush(stderr);
    }
}

} // namespace kiv::update
