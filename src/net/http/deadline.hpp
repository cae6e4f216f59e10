// A time limit for a connection that can be moved on every request. Moving it later costs no
// system call: the timer fires at the time it was armed for, finds the limit moved and waits
// again. Moving it earlier than the pending wait re-arms the timer at once, so each limit holds
// whatever the one before it was (a write after a long keep-alive wait gets the write's bound).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ostiar::net {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    // on_expired runs on the connection's event loop when an armed limit passes.
    Deadline(boost::asio::io_context& io, std::function<void()> on_expired)
        : state_(std::make_shared<State>(io, std::move(on_expired))) {}
    // A firing already queued finds the deadline disarmed and leaves the owner alone.
    ~Deadline() {
        state_->armed = false;
        state_->timer.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void expire_after(Clock::duration limit) {
        state_->deadline = Clock::now() + limit;
        state_->armed = true;
        if (!state_->waiting || state_->deadline < state_->timer.expiry()) {
            wait(state_);
        }
    }

    void disarm() { state_->armed = false; }

  private:
    struct State {
        State(boost::asio::io_context& io, std::function<void()> handler)
            : timer(io), on_expired(std::move(handler)) {}
        boost::asio::steady_timer timer;
        std::function<void()> on_expired;
        Clock::time_point deadline{};
        std::uint64_t wait_number = 0;  // only the latest wait acts; one replaced is stale
        bool armed = false;
        bool waiting = false;
    };

    // Replaces a pending wait, if any: setting the expiry cancels it.
    static void wait(const std::shared_ptr<State>& state) {
        state->waiting = true;
        const std::uint64_t number = ++state->wait_number;
        state->timer.expires_at(state->deadline);
        state->timer.async_wait([state, number](const boost::system::error_code& error) {
            if (number != state->wait_number) {
                return;  // replaced by an earlier limit, or fired just before being replaced
            }
            state->waiting = false;
            if (error || !state->armed) {
                return;
            }
            if (Clock::now() < state->deadline) {
                wait(state);
                return;
            }
            state->armed = false;
            state->on_expired();
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace ostiar::net
