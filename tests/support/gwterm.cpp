/*
 * Runs a gateway tree's console programs as child processes, either on a new pseudo-terminal or
 * with their standard streams on files. Both ways fork, arrange descriptors 0 to 2 in the child,
 * hand over to exec_in and register the process with the tree. On a terminal, expect() and
 * finish() both read through pump(), which fills raw, derives out from it and sets closed at the
 * end. start() must have succeeded before keys are sent or output is awaited.
 */
#include "gwterm.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char **environ;

static int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// In the child: default signal handling (SIGPIPE ignored when asked), the tree's root, then the
// program.
[[noreturn]] static void exec_in(const GwTree &t, const std::string &exe, const std::vector<std::string> &args,
                                 bool ignore_sigpipe = false) {
    // The signal is tied to the thread that forked, not just its process, so programs must be
    // started from a thread that outlives them.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A blocked mask and ignored signals survive execve, so without these resets a program could
    // miss the SIGTERM or Ctrl-C a test sends it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGPIPE, SIGHUP}) signal(sig, SIG_DFL);
    // Must follow the loop above, which would set SIGPIPE back to its default.
    if (ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    // The exit codes tell failed steps apart: 125 for an open in the callers, 126 for this chdir
    // or the change of user, 127 for execve.
    if (chdir(t.root.c_str()) != 0) _exit(126);
    gw_become_user(t);
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    std::string e = exe;
    argv.push_back(e.data());
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(exe.c_str(), argv.data(), environ);
    _exit(127);
}

// The tree owns the GwProc and deletes it in its destructor; callers only borrow the pointer.
static GwProc *track(GwTree &t, pid_t pid, const std::string &name, const std::string &exe) {
    GwProc *p = new GwProc;
    p->pid = pid;
    p->dir = t.dir(name);
    p->exe = exe;
    t.procs.push_back(p);
    return p;
}

// -1 until the process has been reaped. Exit code 3 gives 3, death by SIGKILL (9) gives 137.
static int status_of(const GwProc *p) {
    if (!p->ended) return -1;
    if (WIFEXITED(p->status)) return WEXITSTATUS(p->status);
    if (WIFSIGNALED(p->status)) return 128 + WTERMSIG(p->status);
    return -1;
}

// Only the terminal is given up here; the process stays with the tree, which reaps it.
GwTerm::~GwTerm() {
    if (master >= 0) close(master);
}

bool GwTerm::start(GwTree &t, const std::string &name, const std::vector<std::string> &args) {
    tree = &t;
    std::string exe = t.program(name);
    if (exe.empty()) return false;
    // O_NOCTTY keeps the test itself from gaining a controlling terminal, and O_CLOEXEC keeps the
    // controlling side out of the program.
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return false;
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        close(m);
        return false;
    }
    char slave_name[128];
    if (ptsname_r(m, slave_name, sizeof slave_name) != 0) {
        close(m);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(m);
        return false;
    }
    if (pid == 0) {
        // Only a session leader without a terminal can take one with TIOCSCTTY, and only then does
        // a typed Ctrl-C become SIGINT for the program.
        setsid();
        int s = open(slave_name, O_RDWR);
        if (s < 0) _exit(125);
        ioctl(s, TIOCSCTTY, 0);
        struct winsize ws;
        memset(&ws, 0, sizeof ws);
        ws.ws_row = 50;
        ws.ws_col = 200;
        ioctl(s, TIOCSWINSZ, &ws);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        // If the test ran with a standard descriptor closed, s may itself be 0, 1 or 2, and
        // closing it would take that stream away again.
        if (s > 2) close(s);
        exec_in(t, exe, args);
    }
    master = m;
    proc = track(t, pid, name, exe);
    return true;
}

// A quiet timeout and an interrupted call also give true, so true does not mean that output came.
bool GwTerm::pump(int timeout_ms) {
    if (closed) return false;
    struct pollfd pfd = {master, POLLIN, 0};
    int r = poll(&pfd, 1, timeout_ms);
    if (r <= 0) return r == 0 || errno == EINTR;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
        if (n < 0 && errno == EINTR) return true;
        closed = true;  // EIO: every holder of the terminal's other side is gone
        return false;
    }
    raw.append(buf, (size_t)n);
    // Rebuilt from all of raw because a read can split "\r\n". "ab\r" first gives "ab\r", then
    // "ab\n" once the "\n" arrives: the length stays 3, so mark remains valid.
    out.clear();
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        out += raw[i];
    }
    return true;
}

// Searches what is already read before waiting. With out "a> b> ", two calls for "> " move mark to
// 3 and then to 6, so each prompt is matched once.
bool GwTerm::expect(const std::string &needle, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        size_t at = out.find(needle, mark);
        if (at != std::string::npos) {
            mark = at + needle.size();
            return true;
        }
        int64_t left = end - now_ms();
        if (left <= 0) return false;
        if (!pump((int)(left < 50 ? left : 50)) && closed) {
            at = out.find(needle, mark);
            if (at == std::string::npos) return false;
            mark = at + needle.size();
            return true;
        }
    }
}

// A write may take only part of the keys, so it goes on from off until the rest is in.
bool GwTerm::send(const std::string &keys) {
    size_t off = 0;
    while (off < keys.size()) {
        ssize_t n = write(master, keys.data() + off, keys.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += (size_t)n;
    }
    return true;
}

int GwTerm::finish(int timeout_ms) {
    if (!proc) return -1;
    int64_t end = now_ms() + timeout_ms;
    // The terminal closes when the program (and whatever inherited it) has ended.
    while (!closed && now_ms() < end) pump(50);
    // Even with nothing left, tree->wait checks once, so a program that ended while a process it
    // started still held the terminal gives its real status.
    int64_t left = end - now_ms();
    if (!tree->wait(proc, left > 0 ? (int)left : 0)) {
        tree->kill9(proc);
        return -1;
    }
    return status_of(proc);
}

// out_fd < 0: standard output into a file of the service's directory, read back into out.
static int run(GwTree &t, const std::string &name, const std::vector<std::string> &args, const std::string *input,
               int out_fd, bool ignore_sigpipe, std::string *out, std::string *err, int timeout_ms) {
    std::string exe = t.program(name);
    if (exe.empty()) return -1;
    const std::string d = t.dir(name);
    // The names are fixed per service, and GwTree::start also writes to stdout.txt, so nothing
    // else of this service may run meanwhile.
    const std::string in_path = d + "/stdin.txt", out_path = d + "/stdout.txt", err_path = d + "/stderr.txt";
    if (input && !gw_write(in_path, *input)) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int in = open(input ? in_path.c_str() : "/dev/null", O_RDONLY);
        int o = out_fd >= 0 ? out_fd : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || o < 0 || e < 0) _exit(125);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        exec_in(t, exe, args, ignore_sigpipe);
    }
    GwProc *p = track(t, pid, name, exe);
    bool ended = t.wait(p, timeout_ms);
    if (!ended) t.kill9(p);
    // Read only once the process has ended or been killed, so what it wrote before a timeout is
    // returned too.
    if (out) *out = out_fd >= 0 ? std::string() : gw_read(out_path);
    if (err) *err = gw_read(err_path);
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    // A process killed for the timeout would count as 137 in status_of; -1 keeps it apart from one
    // that died by itself.
    return ended ? status_of(p) : -1;
}

int gw_run(GwTree &t, const std::string &name, const std::vector<std::string> &args, const std::string *input,
           std::string *out, std::string *err, int timeout_ms) {
    return run(t, name, args, input, -1, false, out, err, timeout_ms);
}

// out_fd must not be negative: run() would then send the output to a file and drop it.
int gw_run_to(GwTree &t, const std::string &name, const std::vector<std::string> &args, const std::string *input,
              int out_fd, bool ignore_sigpipe, std::string *err, int timeout_ms) {
    return run(t, name, args, input, out_fd, ignore_sigpipe, nullptr, err, timeout_ms);
}
