/*
 * Answers from the exit code of a launchctl run, holding the calling thread until the program
 * ends.
 */
#include "platform/linux/system_probe.h"

#include <unistd.h>

#include "platform/posix/spawn.h"

namespace kiv::platform::linux {

bool SystemProbe::launchd_service_loaded(const std::string& label) {
    posix::SpawnOptions options;
    options.program = launchctl_;
    options.args = {"print", "gui/" + std::to_string(::getuid()) + "/" + label};
    auto child = posix::spawn(options);
    if (!child) {
        return false;
    }
    auto status = (*child)->wait();
    // A wait that fails gives no status and also reads as not loaded.
    return status && posix::exit_code_of(*status) == 0;
}

} // namespace kiv::platform::linux
