#pragma once

// The unbounded queues between threads: a terminal session's reader hands
// chunks to the forwarder, the forwarder tells the waiter that the last
// output has gone out, a setup step's two output readers hand events to the
// runner. Sending never blocks; either end notices when the other has gone.
// A waiting receiver is woken once, when what it waits for is there, not
// once per item.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kiv::base {

// What an item weighs toward a receiver's wake-up: a byte vector its
// length, anything else 1.
template <class T>
std::size_t queue_weight(const T&) {
    return 1;
}
inline std::size_t queue_weight(const std::vector<std::uint8_t>& bytes) {
    return bytes.size();
}

template <class T>
struct QueueState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t weight = 0; // of the queued items
    // The weight the waiting receiver wants queued before it is woken; 0
    // while it is not waiting.
    std::size_t wake_at = 0;
    std::size_t senders = 1;
    bool sender_gone = false; // every sender
    bool receiver_gone = false;
};

// A sending end. Dropping the last one closes the queue: the receiver takes
// what is queued and then sees the end.
template <class T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
    QueueSender(QueueSender&&) noexcept = default;
    QueueSender& operator=(QueueSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;
    ~QueueSender() { close(); }

    // A second sending end of the same queue.
    QueueSender another() const {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
        return QueueSender(state_);
    }

    // False (and the item dropped) when the receiver is gone.
    bool send(T item) {
        if (!state_) {
            return false;
        }
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) {
                return false;
            }
            state_->weight += queue_weight(item);
            state_->items.push_back(std::move(item));
            if (state_->wake_at != 0 && state_->weight >= state_->wake_at) {
                state_->wake_at = 0;
                wake = true;
            }
        }
        if (wake) {
            state_->changed.notify_one();
        }
        return true;
    }

    void close() {
        if (!state_) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = --state_->senders == 0;
        }
        state_->changed.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<QueueState<T>> state_;
};

// What a receive without waiting, or with a time limit, found.
template <class T>
struct Received {
    enum class Kind { item, nothing_yet, closed };
    Kind kind = Kind::nothing_yet;
    std::optional<T> item;
};

// The receiving end. Dropping it makes later sends fail and drops what is
// queued.
template <class T>
class QueueReceiver {
public:
    using Clock = std::chrono::steady_clock;

    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    // Waits for the next item; none once the queue is closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        while (state_->items.empty() && !state_->sender_gone) {
            state_->wake_at = 1;
            state_->changed.wait(lock);
        }
        state_->wake_at = 0;
        return take_locked().item;
    }

    Received<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // Waits until items of at least `weight` are queued, the queue closes or
    // the deadline comes; then takes the next item, if any.
    Received<T> receive_until(Clock::time_point deadline, std::size_t weight = 1) {
        std::unique_lock lock(state_->mutex);
        weight = weight == 0 ? 1 : weight;
        while (state_->weight < weight && !state_->sender_gone) {
            state_->wake_at = weight;
            if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        state_->wake_at = 0;
        return take_locked();
    }

    void close() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            dropped.swap(state_->items);
            state_->weight = 0;
        }
        state_.reset();
    }

private:
    Received<T> take_locked() {
        Received<T> r;
        if (!state_->items.empty()) {
            r.kind = Received<T>::Kind::item;
            r.item = std::move(state_->items.front());
            state_->items.pop_front();
            state_->weight -= queue_weight(*r.item);
        } else if (state_->sender_gone) {
            r.kind = Received<T>::Kind::closed;
        }
        return r;
    }

    std::shared_ptr<QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
    auto state = std::make_shared<QueueState<T>>();
    return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

} // namespace kiv::base
