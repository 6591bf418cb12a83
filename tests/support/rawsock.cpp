/*
 * Implements the socket peers with plain system calls. The connect and listen helpers share one
 * pattern: create the socket, set options, bind or connect, and close the descriptor before
 * returning -1, so a failure leaks nothing. The timed readers turn their time-out into a fixed end
 * on the steady clock and receive with MSG_DONTWAIT, so a wake-up without data cannot block them
 * in recv. Sends use MSG_NOSIGNAL, which turns a vanished peer into an EPIPE error where SIGPIPE
 * would end the test process.
 */
#include "rawsock.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// Closes the descriptor held so far and takes over the other's, which becomes -1 so that only one
// owner closes it. Without the self check, a self-move would close the descriptor.
RawFd &RawFd::operator=(RawFd &&o) noexcept {
    if (this != &o) {
        reset(o.fd);
        o.fd = -1;
    }
    return *this;
}

RawFd::~RawFd() { reset(); }

// f becomes owned and must not be the descriptor already held, which would be closed and then kept
// as a stale number.
void RawFd::reset(int f) {
    if (fd >= 0) close(fd);
    fd = f;
}

int RawFd::release() {
    int f = fd;
    fd = -1;
    return f;
}

static int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

static sockaddr_in loopback(uint16_t port, const char *ip = "127.0.0.1") {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

int raw_tcp_connect(uint16_t port, const char *src_ip, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The window scale is negotiated in the SYN, so the buffer size has to be set before connect
    // to bound the window from the start.
    if (rcvbuf) raw_set_rcvbuf(fd, rcvbuf);
    if (src_ip) {
        sockaddr_in src = loopback(0, src_ip);
        if (bind(fd, (sockaddr *)&src, sizeof src) < 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in sa = loopback(port);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int raw_tcp_connect_nb(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in sa = loopback(port);
    // EINPROGRESS is the normal start of a non-blocking connect; the outcome shows once the socket
    // turns writable.
    if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

int raw_tcp_listen(uint16_t port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets the port be bound again while old connections on it linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback(port);
    if (bind(fd, (sockaddr *)&sa, sizeof sa) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t raw_local_port(int fd) {
    sockaddr_in sa;
    socklen_t sl = sizeof sa;
    if (getsockname(fd, (sockaddr *)&sa, &sl) < 0) return 0;
    return ntohs(sa.sin_port);
}

// The lowest port of the kernel's ephemeral range (32768 unless configured otherwise).
static unsigned ephemeral_low() {
    unsigned low = 32768, high = 0;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        // A failed parse may already have overwritten low, so the default is restored.
        if (fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
        fclose(f);
    }
    return low;
}

// The port if a listener could be bound to it just now (0: any free port), else 0.
static uint16_t bindable(uint16_t port) {
    int fd = raw_tcp_listen(port);
    if (fd < 0) return 0;
    uint16_t p = raw_local_port(fd);
    close(fd);
    return p;
}

// A free port is drawn below the ephemeral range: the kernel hands ports of that range to every
// connection and bind(0) of the tests that run beside this one, so a port taken from there could
// be reused before the server under test binds it. At random, so that parallel tests differ.
uint16_t raw_free_port() {
    static const unsigned first = 20000, low = ephemeral_low();
    // With low at 32768 the draw covers 20000 to 32767. A low of 21000 or less skips the loop,
    // which also keeps low - first from wrapping; the kernel then picks the port, as it does after
    // 500 misses.
    for (int i = 0; low > first + 1000 && i < 500; i++) {
        uint32_t r = 0;
        if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r) break;
        if (uint16_t p = bindable((uint16_t)(first + r % (low - first)))) return p;
    }
    return bindable(0);
}

static bool unix_address(sockaddr_un *sa, const std::string &path) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    // The path must leave room for the terminating zero that memset put there: with the 108 bytes
    // of Linux, 107 characters fit.
    if (path.size() >= sizeof sa->sun_path) return false;
    memcpy(sa->sun_path, path.c_str(), path.size());
    return true;
}

int raw_unix_connect(const std::string &path) {
    sockaddr_un sa;
    if (!unix_address(&sa, path)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int raw_unix_listen(const std::string &path, int backlog) {
    sockaddr_un sa;
    if (!unix_address(&sa, path)) return -1;
    // bind fails with EADDRINUSE on an existing path, even if its listener is gone.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, (sockaddr *)&sa, sizeof sa) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A hang-up or socket error also makes poll return above 0, so true can mean that the next recv
// reports the end. A negative time-out becomes 0 because poll would wait forever.
bool raw_readable(int fd, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    int r;
    do r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

int raw_accept(int listen_fd, int timeout_ms) {
    if (!raw_readable(listen_fd, timeout_ms)) return -1;
    return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool raw_write_all(int fd, const void *data, size_t len) {
    const char *p = (const char *)data;
    while (len) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A full non-blocking socket is waited for in steps of 100 ms and tried again, without an
        // overall deadline.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd q = {fd, POLLOUT, 0};
            poll(&q, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

bool raw_write_all(int fd, const std::string &text) { return raw_write_all(fd, text.data(), text.size()); }

std::string raw_read_n(int fd, size_t len, int timeout_ms) {
    std::string out;
    int64_t end = now_ms() + timeout_ms;
    char buf[65536];
    while (out.size() < len) {
        int64_t left = end - now_ms();
        if (left <= 0 || !raw_readable(fd, (int)left)) break;
        // Asks for no more than is missing, so bytes after len stay in the socket for the next
        // read: for 70000, at most 65536 at first, then the rest.
        size_t want = len - out.size() < sizeof buf ? len - out.size() : sizeof buf;
        ssize_t n = recv(fd, buf, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

std::string raw_read_until_eof(int fd, int timeout_ms, bool *eof) {
    std::string out;
    if (eof) *eof = false;
    int64_t end = now_ms() + timeout_ms;
    char buf[65536];
    for (;;) {
        int64_t left = end - now_ms();
        if (left <= 0 || !raw_readable(fd, (int)left)) break;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A reset counts as the end just like an orderly close; a time-out leaves eof false.
        if (n <= 0) {
            if (eof) *eof = true;
            break;
        }
        out.append(buf, (size_t)n);
    }
    return out;
}

bool raw_wait_closed(int fd, int timeout_ms) {
    bool eof = false;
    raw_read_until_eof(fd, timeout_ms, &eof);
    return eof;
}

std::string raw_read_to_end(int fd, int timeout_ms, int *end, const std::function<void()> &pump) {
    std::string out;
    *end = -1;
    int64_t deadline = now_ms() + timeout_ms;
    char buf[65536];
    while (now_ms() < deadline) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out.append(buf, (size_t)n);
        } else if (n == 0) {
            *end = 0;
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            // pump replaces the 10 ms wait, so it has to return for the deadline to be checked.
            if (pump) pump();
            else raw_readable(fd, 10);
        } else {
            *end = errno;
            break;
        }
    }
    return out;
}

void raw_set_rcvbuf(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void raw_set_timeouts(int fd, int seconds) {
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawTempDir::RawTempDir() {
    char tmpl[] = "/tmp/rawsock-XXXXXX";
    const char *p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
}

static void remove_tree(const std::string &path) {
    DIR *d = opendir(path.c_str());
    if (d) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string full = path + "/" + name;
            struct stat st;
            // lstat does not follow links, so a link to a directory is unlinked and its target
            // stays untouched. Contents go first since rmdir takes only empty directories.
            if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(full);
            else unlink(full.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// The constructor falls back to /tmp itself when mkdtemp fails; that shared directory must not be
// emptied.
RawTempDir::~RawTempDir() {
    if (path != "/tmp") remove_tree(path);
}

void raw_stream_all(std::vector<RawStream> &streams, int timeout_ms, const std::function<void()> &tick) {
    static const std::string chunk(64 * 1024, 'A');
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        bool busy = false, progress = false;
        for (RawStream &r : streams) {
            if (r.ended || r.sent >= r.total) continue;
            busy = true;
            // A round offers a stream at most 64 KiB, so one fast peer cannot starve the others. A
            // total of 100000 goes out as 65536 and then 34464 if the socket takes both whole.
            size_t n = std::min(chunk.size(), r.total - r.sent);
            ssize_t w = send(r.fd.fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                r.sent += (size_t)w;
                progress = true;
            } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                r.ended = true;
            }
        }
        // Runs before the exit check, so it is called at least once, even when no stream has
        // anything left to send.
        if (tick) tick();
        if (!busy || now_ms() > end) return;
        if (!progress) usleep(1000);
    }
}

bool raw_drain(int fd, std::string &acc) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            acc.append(buf, (size_t)n);
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        // An empty socket gives false and the caller may drain again later; another error counts
        // as the end.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}
