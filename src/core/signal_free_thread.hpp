// A background thread of the service's own that takes no signal: signals belong to the main
// thread's handling, and a handler running on another thread would only interrupt its waits.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace ostiar::core {

// std::thread(function, arguments...), started with every signal blocked; the calling thread's
// mask is unchanged afterwards.
template <typename Function, typename... Arguments>
std::thread start_signal_free_thread(Function&& function, Arguments&&... arguments) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread;
    try {
        thread =
            std::thread(std::forward<Function>(function), std::forward<Arguments>(arguments)...);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

}  // namespace ostiar::core
