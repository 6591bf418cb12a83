#include "console.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

int console_end = CONSOLE_END_NONE;
int console_fd = 0;
int (*console_on_stop)(void) = nullptr;

// Input read ahead of the current line, and whether the input has ended behind it.
static std::string pending;
static bool pending_eof = false;

void console_reset(void) {
    console_end = CONSOLE_END_NONE;
    pending.clear();
    pending_eof = false;
}

static bool stop_requested(void) { return console_on_stop && console_on_stop(); }

// Waits until the input is readable: 1, 0 when a stop was requested, 2 when a signal interrupted
// the wait, -1 on failure. The stop signals are blocked between the look at console_on_stop and
// the wait, which unblocks them atomically, so a signal in between cannot be missed.
static int wait_readable(void) {
    sigset_t stops, old;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGQUIT);
    sigaddset(&stops, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stops, &old) != 0) return -1;
    if (stop_requested()) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return 0;
    }
    struct pollfd pfd;
    pfd.fd = console_fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int r = ppoll(&pfd, 1, nullptr, &old);
    int e = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (r > 0) return 1;
    if (r < 0 && e == EINTR) return 2;
    return -1;
}

// Reads one line into buf (CONSOLE_LINE bytes) without its line feed and a CR before it. A line
// longer than the buffer keeps its start; the rest is read and dropped. A last line without a
// line feed counts. false (console_end set) when the prompts stopped.
static bool read_line(char *buf) {
    buf[0] = 0;
    if (console_end) return false;
    fflush(stdout);
    const size_t room = CONSOLE_LINE - 1;
    std::string line;
    bool seen = false;  // bytes of this line arrived
    for (;;) {
        size_t nl = pending.find('\n');
        size_t take = nl == std::string::npos ? pending.size() : nl;
        if (take) seen = true;
        if (line.size() < room) line.append(pending, 0, take < room - line.size() ? take : room - line.size());
        if (nl != std::string::npos) {
            pending.erase(0, nl + 1);
            break;
        }
        pending.clear();
        if (pending_eof) {
            if (seen) break;
            console_end = CONSOLE_END_INPUT;
            return false;
        }
        if (stop_requested()) {
            console_end = CONSOLE_END_SIGNAL;
            return false;
        }
        int w = wait_readable();
        if (w == 0) {
            console_end = CONSOLE_END_SIGNAL;
            return false;
        }
        if (w == 2) continue;
        if (w < 0) {
            pending_eof = true;
            continue;
        }
        char tmp[1024];
        ssize_t n = read(console_fd, tmp, sizeof tmp);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            pending_eof = true;
            continue;
        }
        pending.append(tmp, (size_t)n);
    }
    if (stop_requested()) {
        console_end = CONSOLE_END_SIGNAL;
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    memcpy(buf, line.c_str(), line.size() + 1);
    return true;
}

int console_press_key(void) {
    char buf[CONSOLE_LINE];
    if (!read_line(buf)) return -1;
    return buf[0] ? (unsigned char)buf[0] : '\n';
}

int console_input_bool_param(const char *prompt, const int *def) {
    const char *p = prompt ? prompt : "";
    const char *choice = def ? (*def ? "Y/n" : "y/N") : nullptr;
    char buf[CONSOLE_LINE];
    if (console_end) return 0;
    for (;;) {
        if (def) printf("%s [%s]: ", p, choice);
        else printf("%s (Y|N): ", p);
        if (!read_line(buf)) return 0;
        if (!buf[0]) {
            if (!def) continue;
            printf(CONSOLE_CLEAR_LINE "%s [%s]: %s\n", p, choice, *def ? "Y" : "N");
            return *def ? 1 : 0;
        }
        if (buf[0] == 'Y' || buf[0] == 'y') return 1;
        if (buf[0] == 'N' || buf[0] == 'n') return 0;
        printf(CONSOLE_CLEAR_LINE);
    }
}

std::optional<std::string> console_input_str_param(const char *prompt, const char *def) {
    const char *p = prompt ? prompt : "";
    char buf[CONSOLE_LINE];
    if (console_end) return std::nullopt;
    for (;;) {
        if (def) printf("%s [%s]: ", p, def);
        else printf("%s: ", p);
        if (!read_line(buf)) return std::nullopt;
        if (buf[0]) return std::string(buf);
        if (def) {
            printf(CONSOLE_CLEAR_LINE "%s [%s]: %s\n", p, def, def);
            return std::string(def);
        }
    }
}

// A decimal number at the start of text ("-" allowed in front of the first digit), held to the
// int range; false when text does not begin with one.
static bool leading_int(const char *text, int *out) {
    const char *q = text;
    bool neg = *q == '-';
    if (neg) q++;
    if (*q < '0' || *q > '9') return false;
    long long v = 0;
    for (; *q >= '0' && *q <= '9'; q++) {
        v = v * 10 + (*q - '0');
        if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    *out = (int)v;
    return true;
}

int console_input_int_param(const char *prompt, const int *def) {
    const char *p = prompt ? prompt : "";
    char buf[CONSOLE_LINE];
    if (console_end) return def ? *def : 0;
    for (;;) {
        if (def) printf("%s [%d]: ", p, *def);
        else printf("%s: ", p);
        if (!read_line(buf)) return def ? *def : 0;
        if (!buf[0] && def) {
            printf(CONSOLE_CLEAR_LINE "%s [%d]: %d\n", p, *def, *def);
            return *def;
        }
        int v = 0;
        if (buf[0] && leading_int(buf, &v)) return v;
        printf(CONSOLE_CLEAR_LINE);
    }
}
