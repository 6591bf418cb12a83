/*
 * Builds a temporary gateway directory, runs service programs in it as child processes and talks
 * to them over a unix socket or WebSocket. Services are added first, the tree is handed to another
 * user if wanted, and then programs are started. Process state lives in GwProc: whichever of
 * alive() or kill9() reaps the child sets ended and status, and the other process methods rely on
 * these. The client sends requests and sorts what it receives into awaited answers and kept notes.
 * Destroying the tree ends its processes and deletes its files.
 */
#include "gwtree.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>

#include "resolver.h"

extern char **environ;

// The steady clock keeps deadlines right when the system time is changed.
static int64_t gw_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static void remove_tree(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (d) {
        while (dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string p = path + "/" + e->d_name;
            // lstat, so a link to a directory is unlinked as a link and nothing outside the tree
            // is emptied.
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(p);
            else unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

GwTree::GwTree() {
    char tmpl[] = "/tmp/gwtree-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    base = tmpl;
    root = base + "/gateway";
    // An empty root marks the failure, while base stays set so the destructor still removes the
    // directory.
    if (mkdir(root.c_str(), 0750) != 0) root.clear();
}

// Processes are killed and reaped before the files go, so none writes into a directory being
// removed. Pointers returned by start() end here.
GwTree::~GwTree() {
    for (GwProc *p : procs) {
        if (!p->ended) kill9(p);
        delete p;
    }
    procs.clear();
    if (!base.empty()) remove_tree(base);
}

// The copy gets the execute bit that program() looks for. It must be closed before it is run,
// since execve refuses a file still open for writing.
static bool copy_file(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, (size_t)(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    close(in);
    // Some write errors are reported only at close, so its result counts too.
    if (close(out) != 0) ok = false;
    return ok;
}

// The program keeps its file name: "/x/fixture_service" for service "a" lands as "fixture_service"
// in the directory of "a". A binary that cannot be opened shows only later, when start() finds no
// program.
std::string GwTree::add_service(const std::string &name, const std::string &binary) {
    std::string d = dir(name);
    mkdir(d.c_str(), 0750);
    const char *slash = strrchr(binary.c_str(), '/');
    std::string exe = d + "/" + (slash ? slash + 1 : binary.c_str());
    copy_file(binary, exe);
    return d;
}

// With several executables the last one readdir gives wins, and that order is not fixed, so a
// service's directory should hold one. The result is "" when there is none.
std::string GwTree::program(const std::string &name) const {
    std::string d = dir(name), exe;
    if (DIR *dd = opendir(d.c_str())) {
        while (dirent *e = readdir(dd)) {
            std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".sh") == 0) continue;  // a script beside it
            std::string p = d + "/" + n;
            struct stat st;
            if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0100)) exe = p;
        }
        closedir(dd);
    }
    return exe;
}

// Returns as soon as the child is forked. A failure after that shows as exit code 126 or 127, not
// as nullptr.
GwProc *GwTree::start(const std::string &name, const std::vector<std::string> &env) {
    std::string d = dir(name);
    std::string exe = program(name);
    if (exe.empty()) return nullptr;
    // The extra entries replace inherited ones of the same name.
    std::vector<std::string> envs;
    // Comparing with the "=" included matches whole names: an entry "PATHS=x" leaves an inherited
    // "PATH=y" in place.
    for (char **e = environ; *e; e++) {
        std::string inherited = *e;
        std::string name = inherited.substr(0, inherited.find('='));
        bool replaced = false;
        for (const std::string &x : env)
            if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) envs.push_back(inherited);
    }
    for (const std::string &x : env) envs.push_back(x);
    // These point into envs, which must not change from here to the execve.
    std::vector<char *> envp;
    for (std::string &s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string out = d + "/stdout.txt";
    pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Appending keeps the output of earlier starts, so a restarted service adds to the same
        // file.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) {
            dup2(nul, 0);
            close(nul);
        }
        // Signals the test blocked or ignored must not reach the service that way.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        test_private_resolver_or_exit();  // its name lookups stay on loopback
        if (chdir(root.c_str()) != 0) _exit(126);
        // The last step before the program: the output file above is still opened with the test's
        // own rights.
        gw_become_user(*this);
        char *argv[] = {exe.data(), nullptr};
        execve(exe.c_str(), argv, envp.data());
        // _exit rather than exit, so the child neither runs the test's exit handlers nor flushes
        // its copied stdio buffers a second time.
        _exit(127);
    }
    GwProc *p = new GwProc;
    p->pid = pid;
    p->dir = d;
    p->exe = exe;
    procs.push_back(p);
    return p;
}

// Also reaps: the first call after the end stores the status, and later calls answer from ended
// without touching the pid, which may by then belong to another process.
bool GwTree::alive(GwProc *p) {
    if (!p || p->ended) return false;
    int st = 0;
    pid_t r = waitpid(p->pid, &st, WNOHANG);
    if (r == p->pid) {
        p->ended = true;
        p->status = st;
        return false;
    }
    return true;
}

// Checks before looking at the clock, so a timeout of 0 still notices a process that has ended.
bool GwTree::wait(GwProc *p, int timeout_ms) {
    if (!p) return false;
    int64_t end = gw_now_ms() + timeout_ms;
    while (alive(p)) {
        if (gw_now_ms() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void GwTree::kill9(GwProc *p) {
    if (!p || p->ended) return;
    // A child not yet reaped keeps its pid, so this cannot hit another process.
    kill(p->pid, SIGKILL);
    int st = 0;
    // SIGKILL cannot be caught, so a blocking wait is enough; a signal to the test only restarts
    // it.
    while (waitpid(p->pid, &st, 0) < 0 && errno == EINTR) {}
    p->ended = true;
    p->status = st;
}

// True means the process ended by itself or on sig. False means that it had to be killed, or that
// p is null.
bool GwTree::stop(GwProc *p, int sig, int timeout_ms) {
    if (!p || p->ended) return p != nullptr;
    kill(p->pid, sig);
    if (wait(p, timeout_ms)) return true;
    kill9(p);
    return false;
}

// Death by a signal gives -1 here, the same as still running.
int GwTree::exit_code(const GwProc *p) {
    if (!p || !p->ended || !WIFEXITED(p->status)) return -1;
    return WEXITSTATUS(p->status);
}

static bool chown_tree(const std::string &path, int id) {
    struct stat st;
    // lstat and lchown act on a link itself, never on its target.
    if (lstat(path.c_str(), &st) != 0 || lchown(path.c_str(), (uid_t)id, (gid_t)id) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    // The recursive call stands before "&& ok", so the entries after a failed one are still
    // changed.
    bool ok = true;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) ok = chown_tree(path + "/" + e->d_name, id) && ok;
        closedir(d);
    }
    return ok;
}

// Changes only what exists now, so services and their files should be in place before. base is
// included because mkdtemp lets only its owner enter. id serves as both user and group.
bool GwTree::run_as(int id) {
    if (base.empty() || !chown_tree(base, id)) return false;
    user = id;
    return true;
}

// For forked children only, as a failure ends the calling process.
void gw_become_user(const GwTree &t) {
    if (t.user < 0) return;
    const uid_t id = (uid_t)t.user;
    // Groups go first: once the user is no longer root, the right to change them is gone. Setting
    // real, effective and saved ids together leaves no way back.
    if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // cleared by the change of user
}

// pred is tried at least once, and again after the last sleep. With 25 ms it runs at about 0, 10,
// 20 and 30 ms before giving up.
bool gw_wait_for(const std::function<bool()> &pred, int timeout_ms) {
    int64_t end = gw_now_ms() + timeout_ms;
    for (;;) {
        if (pred()) return true;
        if (gw_now_ms() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// What is left to read of a stream.
static std::string read_rest(FILE *f) {
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// A missing and an empty file both give ""; found tells them apart. Reading to the end instead of
// by size also suits /proc files, whose size is given as 0.
std::string gw_read(const std::string &path, bool *found) {
    FILE *f = fopen(path.c_str(), "rb");
    if (found) *found = f != nullptr;
    if (!f) return "";
    std::string s = read_rest(f);
    fclose(f);
    return s;
}

// Runs through the shell and waits for it. The exit status is dropped and standard error is not
// captured.
std::string gw_run(const std::string &command) {
    FILE *f = popen(command.c_str(), "r");
    if (!f) return "";
    std::string s = read_rest(f);
    pclose(f);
    return s;
}

// Replaces the old content. Buffered data may reach the file only at fclose, so a full disk can
// show up there.
bool gw_write(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    if (fclose(f) != 0) ok = false;
    return ok;
}

// Follows links, so a dangling one counts as absent.
bool gw_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A figure in KiB of /proc/<pid>/status ("Name:"), -1 when unknown.
static long status_kb(pid_t pid, const std::string &name) {
    std::string s = gw_read("/proc/" + std::to_string(pid) + "/status");
    // The leading newline ties the name to the start of a line. For "VmRSS:" the number is read 1
    // + 6 characters further on, and strtol skips the blanks before it and stops at " kB".
    size_t at = s.find("\n" + name);
    if (at == std::string::npos) return -1;
    return strtol(s.c_str() + at + 1 + name.size(), nullptr, 10);
}

long gw_vm_rss_kb(pid_t pid) { return status_kb(pid, "VmRSS:"); }

// Counts anonymous pages only, leaving out mapped program and library files.
long gw_rss_anon_kb(pid_t pid) { return status_kb(pid, "RssAnon:"); }

// Memory held in the quarantine after free would look like growth in the figures above. The option
// is read at program start, so it affects programs started later, not the test itself. It is
// appended last to override an earlier setting: "a=1" becomes "a=1:quarantine_size_mb=0".
void gw_asan_no_quarantine(void) {
#if defined(__SANITIZE_ADDRESS__)
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
#endif
}

// Peeking leaves the byte for the next reader. Unread data counts as open even if the peer has
// already closed; 0 bytes means closed.
bool gw_still_open(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Counts lines that hold needle, not occurrences: "x x\nx" with "x" gives 2.
int gw_count(const std::string &text, const std::string &needle) {
    int n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        if (text.substr(pos, eol - pos).find(needle) != std::string::npos) n++;
        pos = eol + 1;
    }
    return n;
}

// "a\r\n\nb" gives "a", "" and "b": one "\r" is cut, empty lines are kept, and a final newline
// adds no line.
std::vector<std::string> gw_lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string l = text.substr(pos, eol - pos);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
        pos = eol + 1;
    }
    return out;
}

std::string gw_logs(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *dd = opendir(dir.c_str())) {
        while (dirent *e = readdir(dd))
            if (e->d_name[0] != '.' && strcmp(e->d_name, "last_crash_log.txt") != 0) names.push_back(e->d_name);
        closedir(dd);
    }
    // readdir has no fixed order; sorting by name makes the joined text the same on each call.
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string &n : names) all += gw_read(dir + "/" + n);
    return all;
}

// ---- client ---------------------------------------------------------------------------------

bool GwClient::connect_unix(const std::string &path, int timeout_ms) {
    // Tries again every 20 ms, since a service just started may not have its socket yet.
    ws = false;
    int64_t end = gw_now_ms() + timeout_ms;
    for (;;) {
        int f = raw_unix_connect(path);
        if (f >= 0) {
            fd.reset(f);
            buf.clear();
            pos = 0;
            closed = false;
            return true;
        }
        if (gw_now_ms() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Only the TCP connect is tried again; once connected, a failed or refused upgrade gives false at
// once.
bool GwClient::connect_ws(uint16_t port, int timeout_ms, const char *src_ip) {
    ws = true;
    int64_t end = gw_now_ms() + timeout_ms;
    for (;;) {
        int f = raw_tcp_connect(port, src_ip);
        if (f >= 0) {
            peer.fd.reset(f);
            peer.buf.clear();
            peer.eof = false;
            WsHead h;
            // The handshake gets at least 100 ms, even when connecting used up the time.
            if (!ws_client_handshake(&peer, "/", ws_sample_key, {}, &h, (int)std::max<int64_t>(100, end - gw_now_ms())))
                return false;
            return h.status == 101;
        }
        if (gw_now_ms() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void GwClient::close() {
    fd.reset();
    peer.fd.reset();
}

bool GwClient::send(const std::string &text) {
    if (ws) return peer.send(1, text);
    std::string f = "BNRY";
    uint32_t n = (uint32_t)text.size();
    // The length goes big-endian after the four letters: 300 bytes give 00 00 01 2C. An empty text
    // would give a zero word, which recv() does not take as a message.
    char w[4] = {(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    f.append(w, 4);
    f += text;
    return raw_write_all(fd.fd, f);
}

// One deadline covers the whole call, so skipped control frames do not extend it. closed tells an
// ended connection from a timeout.
bool GwClient::recv(std::string *text, int timeout_ms) {
    int64_t end = gw_now_ms() + timeout_ms;
    if (ws) {
        for (;;) {
            int64_t left = end - gw_now_ms();
            WsFrame f;
            if (left <= 0 || !peer.read_frame(&f, (int)left)) {
                if (peer.eof) closed = true;
                return false;
            }
            if (f.opcode == 8) {
                closed = true;
                return false;
            }
            // Ping and pong are no messages to the test; reading goes on with the time left.
            if (f.opcode == 9 || f.opcode == 10) continue;
            *text = f.payload;
            return true;
        }
    }
    for (;;) {
        // One read can bring several messages, so the buffer is searched before the socket is
        // polled, and what follows the returned message stays for the next call.
        while (buf.size() - pos >= 8) {
            // pos does not move past bad bytes, so later calls fail too until a new connection
            // clears the buffer.
            if (buf.compare(pos, 4, "BNRY") != 0) return false;
            const unsigned char *u = (const unsigned char *)buf.data() + pos + 4;
            uint32_t word = ((uint32_t)u[0] << 24) | ((uint32_t)u[1] << 16) | ((uint32_t)u[2] << 8) | u[3];
            // A zero word or one with the top bit set has no payload, so only its 8 header bytes
            // are skipped.
            if (word == 0 || (word & 0x80000000u)) {
                pos += 8;
                continue;
            }
            // The payload is not complete yet: a word of 300 needs 308 bytes from pos.
            if (buf.size() - pos < 8 + (size_t)word) break;
            *text = buf.substr(pos + 8, word);
            pos += 8 + (size_t)word;
            return true;
        }
        // Read bytes are dropped only once they make up half the buffer, so a run of small
        // messages does not move the rest each time. With pos 600 of 1000, 400 bytes move to the
        // front.
        if (pos > 0 && pos * 2 >= buf.size()) {
            buf.erase(0, pos);
            pos = 0;
        }
        int64_t left = end - gw_now_ms();
        if (left <= 0 || fd.fd < 0) return false;
        pollfd p = {fd.fd, POLLIN, 0};
        if (poll(&p, 1, (int)left) <= 0) continue;
        char tmp[65536];
        ssize_t r = ::recv(fd.fd, tmp, sizeof tmp, 0);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            closed = true;
            return false;
        }
        buf.append(tmp, (size_t)r);
    }
}

std::string GwClient::call(const std::string &id, const std::string &text, int timeout_ms) {
    if (!send(text)) return "";
    std::string needle = "\"id\":\"" + id + "\"";
    int64_t end = gw_now_ms() + timeout_ms;
    for (;;) {
        int64_t left = end - gw_now_ms();
        std::string m;
        if (left <= 0 || !recv(&m, (int)left)) return "";
        // Answers are matched as text, so the id must be a quoted string without blanks around the
        // colon. The test for "method" keeps out a request of the peer that uses the same id.
        if (m.find(needle) != std::string::npos && m.find("\"method\"") == std::string::npos) return m;
        notes.push_back(m);
    }
}

// Messages set aside by call() come first, oldest first, and only then the socket is read.
std::string GwClient::next_note(int timeout_ms) {
    if (!notes.empty()) {
        std::string m = notes.front();
        notes.erase(notes.begin());
        return m;
    }
    std::string m;
    return recv(&m, timeout_ms) ? m : "";
}

// Messages that do not match are dropped, so events must be awaited in the order they arrive.
std::string GwClient::next_event(const std::string &event, int timeout_ms) {
    std::string needle = "\"event\":\"" + event + "\"";
    int64_t end = gw_now_ms() + timeout_ms;
    for (;;) {
        int64_t left = end - gw_now_ms();
        if (left <= 0) return "";
        std::string n = next_note((int)left);
        if (n.empty()) return "";
        if (n.find(needle) != std::string::npos) return n;
    }
}

// Nothing is escaped: id and method must need no escaping, and params must already be JSON text.
// The id is written as a string, the form call() looks for.
std::string gw_request(const std::string &id, const std::string &method, const std::string &params) {
    std::string r = "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"method\":\"" + method + "\"";
    if (!params.empty()) r += ",\"params\":" + params;
    return r + "}";
}
