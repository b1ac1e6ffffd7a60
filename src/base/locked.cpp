#include "base/locked.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace kiv::base::lock_check {

namespace {

struct Held {
    const void* lock;
    LockRank rank;
    const char* name;
};

// The locks the thread holds, in the order taken. Each ranks above the ones
// before it, so the last is the highest and the list is at most as long as
// the rank table.
constexpr std::size_t max_held = 16;
thread_local std::array<Held, max_held> held{};
thread_local std::size_t held_count = 0;

} // namespace

int held_by_this_thread() {
    return static_cast<int>(held_count);
}

void on_acquire(const void* lock, LockRank rank, const char* name) {
    if (held_count > 0 && (rank <= held[held_count - 1].rank || held_count == max_held)) {
        std::fprintf(stderr,
                     "kiv-app: lock rule broken: taking the %s lock while holding the %s lock\n",
                     name, held[held_count - 1].name);
        std::abort();
    }
    held[held_count++] = Held{lock, rank, name};
}

void on_release(const void* lock) {
    // Guards may be released out of order (unlock() before the scope ends).
    for (std::size_t i = held_count; i > 0; --i) {
        if (held[i - 1].lock == lock) {
            for (std::size_t j = i; j < held_count; ++j) {
                held[j - 1] = held[j];
            }
            --held_count;
            return;
        }
    }
}

void assert_none_held(const char* what) {
#ifdef KIV_LOCK_CHECKS
    if (held_count > 0) {
        std::fprintf(stderr, "kiv-app: lock rule broken: %s while holding the %s lock\n", what,
                     held[held_count - 1].name);
        std::abort();
    }
#else
    (void)what;
#endif
}

} // namespace kiv::base::lock_check
