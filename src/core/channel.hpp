// An unbounded first-in first-out channel with many senders and one receiver. A send never blocks
// and fails only when the receiver is gone; receive waits for the oldest message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostiar::core {

namespace channel_detail {

template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    bool receiver_alive = true;
    bool woken = false;  // a wait_until is to return without a message
    std::size_t senders = 0;
};

}  // namespace channel_detail

template <typename T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
        attach();
    }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver no longer exists; the message is dropped.
    [[nodiscard]] bool send(T message) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) {
                return false;
            }
            state_->queue.push_back(std::move(message));
        }
        state_->ready.notify_one();
        return true;
    }

  private:
    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) {
            return;
        }
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) {
            state_->ready.notify_all();
        }
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->queue.clear();
        }
    }

    // Waits for the oldest message; empty once every sender is gone and the queue is drained.
    std::optional<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        return message;
    }

    // Waits for the oldest message until `deadline`; empty at the deadline, after a wake(), and
    // once every sender is gone and the queue is drained.
    template <typename Clock, typename Duration>
    std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
        if (!wait_until(deadline)) {
            return std::nullopt;
        }
        return try_receive();
    }

    // Waits until a message is there (true), or until `deadline`, a wake() or the last sender's
    // end (false), without taking anything.
    template <typename Clock, typename Duration>
    bool wait_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, deadline, [&] {
            return !state_->queue.empty() || state_->senders == 0 || state_->woken;
        });
        state_->woken = false;
        return !state_->queue.empty();
    }

    // Makes a waiting wait_until (or the next one) return at once; safe from any thread.
    void wake() {
        {
            std::lock_guard lock(state_->mutex);
            state_->woken = true;
        }
        state_->ready.notify_all();
    }

    // Every sender is gone: nothing more can arrive.
    bool closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

    // Takes the oldest message if there is one, without waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        return message;
    }

  private:
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ostiar::core
