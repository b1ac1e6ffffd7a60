#pragma once

// Whether a downloaded program file can run on this machine at all: a
// correctly signed file may still be another platform's build.

#include "base/result.h"

namespace kiv::update::updater {

// Succeeds when the file open at `fd` is an ELF executable (a program or a
// position-independent one) of the running program's class, byte order and
// machine, as /proc/self/exe shows them; otherwise says why it cannot run.
base::Status check_runs_here(int fd);

} // namespace kiv::update::updater
