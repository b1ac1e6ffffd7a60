#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "base/result.h"

namespace kiv::platform::posix {

// The OS name for a thread: Linux keeps at most 15 bytes, so longer names
// are shortened in a way that keeps the app's names distinct
// ("kiv-app-hub-switch" becomes "kiv-app-hub-swi", "kiv-chat-pty-forward"
// becomes "kiv-chat-pty-fw" and so on through a fixed table).
std::string os_thread_name(const std::string& full_name);

// Names the calling thread; a failure is ignored (a name is never a reason
// not to run).
void name_this_thread(const std::string& full_name);

// Starts a detached, named thread. The error text says why it could not
// start.
base::Status spawn_named_thread(const std::string& name, std::function<void()> body);

// Starts a joinable named thread.
base::Result<std::thread> start_named_thread(const std::string& name, std::function<void()> body);

// Runs `body` on a new named thread with a stack of `stack_bytes` and waits
// for it to end. The error says why the thread could not start, or what
// `body` threw.
base::Status run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes,
                                      std::function<void()> body);

} // namespace kiv::platform::posix
