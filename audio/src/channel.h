// An unbounded first-in-first-out channel between threads: a mutex, a deque and a condition
// variable shared by one receiving end and any number of sending ends.
//
// Sending never blocks; it fails only when the receiving end has been released. The receiver
// gets every value sent before the last sender went away, and then learns that the channel is
// closed. Each end is used from one thread at a time; the ends themselves may live on different
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace vellamor {

// Why a receive gave no value.
enum class RecvError {
    Empty,  // nothing pending (or the wait ran out), senders still alive
    Closed, // nothing pending and every sender released
};

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};
} // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`; false (and `value` dropped) when the receiver is gone.
    bool send(T value) {
        if (!state_)
            return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive)
                return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_)
            return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last)
            state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_)
            return;
        std::deque<T> dropped; // destroyed outside the lock
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
    }

    // The oldest pending value, without waiting.
    std::expected<T, RecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take();
    }

    // The oldest pending value, waiting for one until `deadline`.
    template <class Clock, class Duration>
    std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, deadline,
                                 [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take();
    }

    // The oldest pending value, waiting as long as it takes; Closed when every sender is gone.
    std::expected<T, RecvError> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take();
    }

    // The oldest pending value for which `pred` holds, taken out of turn (the others keep their
    // order), without waiting; Empty when none does.
    template <class Pred>
    std::expected<T, RecvError> try_recv_first(Pred pred) {
        std::lock_guard lock(state_->mutex);
        for (auto it = state_->queue.begin(); it != state_->queue.end(); ++it) {
            if (pred(std::as_const(*it))) {
                T value = std::move(*it);
                state_->queue.erase(it);
                return value;
            }
        }
        return std::unexpected(RecvError::Empty);
    }

    // True when a pending value satisfies `pred`, or every sender is gone.
    template <class Pred>
    bool waiting_or_closed(Pred pred) const {
        std::lock_guard lock(state_->mutex);
        if (state_->senders == 0)
            return true;
        for (const T& value : state_->queue)
            if (pred(value))
                return true;
        return false;
    }

    // True when a receive would answer at once: a value is pending or every sender is gone.
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return !state_->queue.empty() || state_->senders == 0;
    }

    explicit operator bool() const { return state_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    // Called with the mutex held.
    std::expected<T, RecvError> take() {
        if (state_->queue.empty())
            return std::unexpected(state_->senders == 0 ? RecvError::Closed : RecvError::Empty);
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel with one sending end and its receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(std::move(state))};
}

} // namespace vellamor
