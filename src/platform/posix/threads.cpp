/*
 * Starts threads that carry a name the system can show. The name is set from inside the new
 * thread, before its body runs, and is shortened first when it is too long. Threads are started
 * through std::thread, except where a chosen stack size is wanted: that needs the pthread calls,
 * and the caller then waits for the body and gets its exception back as an error.
 */
#include "platform/posix/threads.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace kiv::platform::posix {

std::string os_thread_name(const std::string& full) {
    // pthread_setname_np refuses a longer name outright instead of cutting it, so without
    // shortening the thread would keep its old name.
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

// The name and body are moved or copied into the thread, so the caller's own may go at once. An
// exception that leaves `body` here ends the whole process; the catch below covers only a failed
// start.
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
    KIV_TRY_LET(t, start_named_thread(name, std::move(body)));
    // Nobody can join the thread after this, so whatever `body` refers to must outlive it.
    t->detach();
    return {};
}

namespace {

struct StackThread {
    std::string name;
    std::function<void()> body;
    std::optional<std::string> failure;
};

// An exception must not leave a thread's entry function, as that would terminate the process. Its
// text is stored for the caller instead.
extern "C" void* run_stack_thread(void* arg) {
    auto* t = static_cast<StackThread*>(arg);
    name_this_thread(t->name);
    try {
        t->body();
    } catch (const std::exception& e) {
        t->failure = e.what();
    } catch (...) {
        t->failure = "an unknown exception";
    }
    return nullptr;
}

} // namespace

base::Status run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes,
                                      std::function<void()> body) {
    // Lives on the caller's stack while the new thread uses it, which works because this function
    // does not return before the join.
    StackThread t{name, std::move(body), std::nullopt};
    pthread_attr_t attr;
    if (int e = pthread_attr_init(&attr); e != 0) {
        return base::fail(std::strerror(e));
    }
    // A size below the system's minimum is refused here, and then no thread is created.
    int e = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    if (e == 0) {
        e = pthread_create(&thread, &attr, run_stack_thread, &t);
    }
    pthread_attr_destroy(&attr);
    if (e != 0) {
        return base::fail(std::strerror(e));
    }
    (void)pthread_join(thread, nullptr);
    // Read only after the join, so the other thread has finished writing it.
    if (t.failure) {
        return base::fail(*t.failure);
    }
    return {};
}

} // namespace kiv::platform::posix
