/*
 * Counts, per thread, the Core part locks held, and stops the process with a message on standard
 * error when the one-at-a-time rule is broken.
 */
#include "core/lock.h"

#include <cstdio>
#include <cstdlib>

namespace kiv::core::lock_check {

namespace {
thread_local int held = 0;
thread_local const char* held_part = nullptr;
} // namespace

int held_by_this_thread() {
    return held;
}

// Called before the mutex is locked, so a thread taking the same part twice aborts here instead of
// hanging on itself.
void on_acquire(const char* part) {
    if (held > 0) {
        std::fprintf(stderr,
                     "kiv-app: lock rule broken: taking the %s lock while holding the %s lock\n",
                     part, held_part != nullptr ? held_part : "?");
        std::abort();
    }
    ++held;
    held_part = part;
}

void on_release() {
    --held;
    held_part = nullptr;
}

void assert_none_held(const char* what) {
#ifdef KIV_LOCK_CHECKS
    if (held > 0) {
        std::fprintf(stderr, "kiv-app: lock rule broken: %s while holding the %s lock\n", what,
                     held_part != nullptr ? held_part : "?");
        std::abort();
    }
#else
    (void)what;
#endif
}

} // namespace kiv::core::lock_check
