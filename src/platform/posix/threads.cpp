#include "platform/posix/threads.h"

#include <pthread.h>
#include <system_error>
#include <utility>

namespace kiv::platform::posix {

std::string os_thread_name(const std::string& full) {
    if (full.size() <= 15) {
        return full;
    }
    // Names of this app that exceed the limit, shortened by hand so they
    // stay readable and distinct in ps and gdb.
    static const std::pair<const char*, const char*> known[] = {
        {"kiv-app-hub-switch", "kiv-hub-switch"},    {"kiv-app-guard-lock", "kiv-guard-lock"},
        {"kiv-chat-pty-forward", "kiv-pty-forward"}, {"kiv-chat-pty-read", "kiv-pty-read"},
        {"kiv-chat-pty-wait", "kiv-pty-wait"},       {"kiv-chat-pty-quit", "kiv-pty-quit"},
        {"kiv-chat-pty-repaint", "kiv-pty-repaint"}, {"kiv-chat-version-check", "kiv-chat-vcheck"},
        {"kiv-wizard-stdout", "kiv-wiz-stdout"},     {"kiv-wizard-stderr", "kiv-wiz-stderr"},
    };
    for (const auto& [name, short_name] : known) {
        if (full == name) {
            return short_name;
        }
    }
    // Otherwise keep the start and the end, which is where names differ.
    return full.substr(0, 7) + "~" + full.substr(full.size() - 7);
}

void name_this_thread(const std::string& full_name) {
    (void)pthread_setname_np(pthread_self(), os_thread_name(full_name).c_str());
}

base::Result<std::thread> start_named_thread(const std::string& name, std::function<void()> body) {
    try {
        return std::thread([name, body = std::move(body)]() mutable {
            name_this_thread(name);
            body();
        });
    } catch (const std::system_error& e) {
        return base::fail(e.what());
    }
}

base::Status spawn_named_thread(const std::string& name, std::function<void()> body) {
    auto t = start_named_thread(name, std::move(body));
    if (!t) {
        return std::move(t).take_error();
    }
    t->detach();
    return {};
}

} // namespace kiv::platform::posix
