// Signals the host program takes over for a while and gives back (the
// terminal's modes, the machine's orderly end).
#pragma once
#include <signal.h>
#include <stddef.h>

namespace vpc {

// Sets handler for each of the n signals, keeping what was set before in
// previous; a signal that is ignored (nohup and the like) stays ignored.
inline void TakeSignals(const int* signals, size_t n, struct sigaction* previous, void (*handler)(int)) {
    for (size_t i = 0; i < n; i++) {
        sigaction(signals[i], nullptr, &previous[i]);
        if (previous[i].sa_handler == SIG_IGN) continue;
        struct sigaction sa = {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sigaction(signals[i], &sa, nullptr);
    }
}

// Gives each signal back what it had before, where handler is still the one
// set (a handler set on top of it later has given it back itself).
inline void GiveSignalsBack(const int* signals, size_t n, const struct sigaction* previous, void (*handler)(int)) {
    for (size_t i = 0; i < n; i++) {
        struct sigaction now;
        sigaction(signals[i], nullptr, &now);
        if (now.sa_handler == handler) sigaction(signals[i], &previous[i], nullptr);
    }
}

// Ends (or stops) the process as the signal would have without a handler;
// returns when it was a stop and the process is continued.
inline void RaiseUnhandled(int sig) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

}  // namespace vpc
