/*
 * Sets up the Core's shared state and writes its settings and runtime state to disk. The
 * constructor derives the file paths from the data directory and wraps each piece of mutable state
 * with a lock rank and a name. The save functions log a failure instead of returning it, so
 * callers are not told that a write failed.
 */
#include "core/core.h"

#include <unistd.h>

#include "platform/posix/entropy.h"

namespace kiv::core {

std::string_view login_status_word(LoginStatus status) {
    switch (status) {
    case LoginStatus::enabled:
        return "enabled";
    case LoginStatus::not_registered:
        return "not_registered";
    case LoginStatus::requires_approval:
        return "requires_approval";
    case LoginStatus::not_found:
        return "not_found";
    case LoginStatus::unsupported:
        return "unsupported";
    }
    // Reached only for a value outside the enumerators.
    return "not_found";
}

// If no random bytes can be had, the process id stands in, giving for example "pid4242".
std::string make_instance_id() {
    if (auto hex = platform::posix::random_hex(8)) {
        return *hex;
    }
    return "pid" + std::to_string(::getpid());
}

namespace {

Supervisor initial_supervisor(const fs::path& home, std::shared_ptr<Logger> logger,
                              std::shared_ptr<platform::SystemProbe> probe) {
    Supervisor s;
    s.home_dir = home;
    s.log = std::move(logger);
    s.system_probe = std::move(probe);
    return s;
}

PowerState initial_power(bool lid_engaged) {
    PowerState p;
    p.lid_engaged = lid_engaged;
    return p;
}

std::shared_ptr<Logger> logger_for(const CoreConfig& c) {
    if (c.logger) {
        return c.logger;
    }
    return std::make_shared<Logger>(c.log_dir / "app.log");
}

} // namespace

// Members are initialised in the order the class declares them, not the order written here. The
// supervisor uses the logger member, so logger must be declared before it, and it copies c.probe,
// so probe_, which moves from c.probe, must come after it.
Core::Core(CoreConfig c)
    : data_dir(c.data_dir), log_dir(c.log_dir), version(c.version),
      instance_id(c.instance_id ? *c.instance_id : make_instance_id()),
      settings_path(c.data_dir / "settings.json"), state_path(c.data_dir / "state.json"),
      logger(logger_for(c)), settings(base::LockRank::state, "settings", std::move(c.settings)),
      runtime(base::LockRank::state, "runtime", c.runtime),
      power(base::LockRank::state, "power", initial_power(c.runtime.lid_engaged)),
      supervisor(base::LockRank::state, "supervisor",
                 initial_supervisor(c.home_dir, logger, c.probe)),
      login(base::LockRank::state, "login", LoginState{c.login_status, std::nullopt}),
      settings_missing(c.settings_missing), release_build(c.release_build),
      power_(std::move(c.power)), probe_(std::move(c.probe)) {}

Settings clone_settings(Core& core) {
    return core.settings.copy();
}

void save_settings(Core& core, const Settings& settings) {
    if (base::Status st = write_settings_file(core.settings_path, settings); !st) {
        core.logger->log_line(core.settings_path.string() + " could not be saved: " + st.error());
    }
}

void write_runtime_state(Core& core) {
    // The mutex covers both the copy and the write. Without it, a writer holding an older copy
    // could finish last and overwrite newer state in the file.
    std::lock_guard writer(core.state_file_mutex_);
    const RuntimeState state = core.runtime.copy();
    if (base::Status st = write_runtime_state_file(core.state_path, state); !st) {
        core.logger->log_line(core.state_path.string() + " could not be saved: " + st.error());
    }
}

} // namespace kiv::core
