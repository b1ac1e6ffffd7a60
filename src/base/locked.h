#pragma once

// A value behind its own lock, reachable only through a Guard. Each Locked
// has a name and a rank from the one table in lock_order.h: a thread takes
// a lock only while every lock it holds ranks lower, and emits no snapshot
// while holding any. With KIV_LOCK_CHECKS a thread-local record of the held
// locks turns a breach of either rule into an immediate abort that names
// the locks, so every test checks the order for free.

#include <mutex>
#include <utility>

#include "base/lock_order.h"

namespace kiv::base {

namespace lock_check {
// Number of Locked values the calling thread holds.
int held_by_this_thread();
// Aborts when a lock of `rank` may not be taken under the ones held.
void on_acquire(const void* lock, LockRank rank, const char* name);
void on_release(const void* lock);
// Aborts when the calling thread holds any Locked value.
void assert_none_held(const char* what);
} // namespace lock_check

template <class T>
class Locked;

// Access to one locked value; the lock is released when it goes out of
// scope.
template <class T>
class Guard {
public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases early, for code that must take another lock next.
    void unlock() {
        if (owner_ != nullptr) {
#ifdef KIV_LOCK_CHECKS
            lock_check::on_release(owner_);
#endif
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }
    }

private:
    friend class Locked<T>;
    explicit Guard(Locked<T>* owner) : owner_(owner) {}
    Locked<T>* owner_;
};

template <class T>
class Locked {
public:
    template <class... Args>
    explicit Locked(LockRank rank, const char* name, Args&&... args)
        : rank_(rank), name_(name), value_(std::forward<Args>(args)...) {}

    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    Guard<T> lock() {
#ifdef KIV_LOCK_CHECKS
        lock_check::on_acquire(this, rank_, name_);
#endif
        mutex_.lock();
        return Guard<T>(this);
    }

    // Copies the value under the lock.
    T copy() {
        return *lock();
    }

private:
    friend class Guard<T>;
    const LockRank rank_;
    const char* const name_;
    std::mutex mutex_;
    T value_;
};

} // namespace kiv::base
