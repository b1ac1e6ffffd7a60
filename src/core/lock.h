#pragma once

// The lock of each of the Core's five parts. Code holds at most one of them
// at a time and never emits a snapshot while holding one; with
// KIV_LOCK_CHECKS a thread-local counter turns a breach of either rule into
// an immediate abort that names it, so every test checks the rule for free.

#include <mutex>
#include <utility>

namespace kiv::core {

namespace lock_check {
// Number of Core part locks the calling thread holds (0 or 1).
int held_by_this_thread();
void on_acquire(const char* part);
void on_release();
// Aborts when the calling thread holds a Core part lock.
void assert_none_held(const char* what);
} // namespace lock_check

template <class T>
class Locked;

// Access to one locked part; the lock is released when it goes out of scope.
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

    // Releases early, for code that must take another part next.
    void unlock() {
        if (owner_ != nullptr) {
#ifdef KIV_LOCK_CHECKS
            lock_check::on_release();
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
    explicit Locked(const char* part, Args&&... args)
        : part_(part), value_(std::forward<Args>(args)...) {}

    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    Guard<T> lock() {
#ifdef KIV_LOCK_CHECKS
        lock_check::on_acquire(part_);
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
    const char* part_;
    std::mutex mutex_;
    T value_;
};

} // namespace kiv::core
