#include "sigterm.h"

#include <csignal>
#include <cstring>

// 1 while no stop signal has arrived; written by the handler, read by sigterm().
static volatile sig_atomic_t running = 0;
static int inited = 0;

// Only clears the flag: async-signal-safe, and later signals change nothing.
static void term(int) { running = 0; }

int sigterm(void) {
    if (!inited) {
        inited = 1;
        running = 1;  // set before the handler can run
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = term;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGINT);
        sigaddset(&sa.sa_mask, SIGQUIT);
        sigaddset(&sa.sa_mask, SIGTERM);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGQUIT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    return running ? 0 : 1;
}
