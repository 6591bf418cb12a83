// Stop signals: SIGINT, SIGQUIT and SIGTERM request a stop of the service.
//
// The first call of sigterm() installs the handler for the three signals (restarting system calls,
// the handler stays installed); a stop signal that arrives before that takes the system's default
// action. Arming is idempotent and may happen at any time, so a program can call sigterm() once
// early, before its start-up work, and then poll it from its main loop.
#pragma once

// Arms the handlers on the first call; returns 1 once a stop signal has arrived since arming, else 0.
// Once it has returned 1 it keeps returning 1.
int sigterm(void);
