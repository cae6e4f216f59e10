// A time limit for a connection that can be moved on every request without a system call: the
// timer fires at the time it was first armed for, finds the limit moved later and waits again.
// Moving a limit earlier takes effect at the next firing, so a phase with a shorter limit than the
// one before it (a write after a keep-alive wait) is bounded by the longer one.
#pragma once

#include <chrono>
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
        if (!state_->waiting) {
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
        bool armed = false;
        bool waiting = false;
    };

    static void wait(const std::shared_ptr<State>& state) {
        state->waiting = true;
        state->timer.expires_at(state->deadline);
        state->timer.async_wait([state](const boost::system::error_code& error) {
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
