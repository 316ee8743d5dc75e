// A bounded channel between one movie thread and the stream that receives its output. The sending
// end can wait: `send` blocks while the channel is full, until there is room, the receiver is gone or
// the thread's stop is requested; `try_send` never waits. The receiving end never blocks (the host
// step polls it) and tells an empty channel from one whose senders are all gone. Both ends are
// move-only and a message is moved in and out, never copied; dropping the last sender closes the
// channel, dropping the receiver wakes a waiting sender and makes every later send fail.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <variant>

namespace lumo::subsystem::resources::videoplayer {

enum class SendStatus : unsigned char { Sent, Full, Disconnected, Stopped };
enum class RecvStatus : unsigned char { Empty, Closed };

namespace detail {
template <typename T>
struct ChannelState {
    explicit ChannelState(size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable_any room;  // a message was taken or the receiver went
    std::deque<T> items;
    size_t capacity;
    size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Queues the message, waiting while the channel is full. Disconnected when the receiver is gone,
    // Stopped when `stop` was requested first; the message is then dropped.
    SendStatus send(T message, std::stop_token stop) {
        if (!state_) return SendStatus::Disconnected;
        std::unique_lock lock(state_->mutex);
        const bool ready = state_->room.wait(lock, stop, [&] {
            return !state_->receiver_alive || state_->items.size() < state_->capacity;
        });
        if (!state_->receiver_alive) return SendStatus::Disconnected;
        if (!ready) return SendStatus::Stopped;
        state_->items.push_back(std::move(message));
        return SendStatus::Sent;
    }
    // Queues the message when there is room and the receiver is alive; otherwise the message is
    // dropped and the answer says why.
    SendStatus try_send(T message) {
        if (!state_) return SendStatus::Disconnected;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return SendStatus::Disconnected;
        if (state_->items.size() >= state_->capacity) return SendStatus::Full;
        state_->items.push_back(std::move(message));
        return SendStatus::Sent;
    }
    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    // The reference is given up only after the lock: when it is the last one, the state and its
    // mutex are freed, and a guard still holding that mutex would unlock freed memory.
    void release() {
        if (!state_) return;
        std::shared_ptr<detail::ChannelState<T>> state = std::move(state_);
        std::lock_guard lock(state->mutex);
        --state->senders;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The oldest message, or Empty (a sender is alive) or Closed (no sender is left and nothing is
    // queued). A receiver that was moved from answers Closed. Never waits.
    std::variant<T, RecvStatus> try_recv() {
        if (!state_) return RecvStatus::Closed;
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
            T item = std::move(state_->items.front());
            state_->items.pop_front();
            state_->room.notify_one();
            return item;
        }
        return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    }

private:
    // Queued messages are destroyed outside the lock (they may hold large pictures or release
    // channels of their own), and the reference is given up last, after the lock.
    void release() {
        if (!state_) return;
        std::shared_ptr<detail::ChannelState<T>> state = std::move(state_);
        std::deque<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            state->receiver_alive = false;
            dropped.swap(state->items);
            state->room.notify_all();
        }
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` messages (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace lumo::subsystem::resources::videoplayer
