/*
 * Builds and decodes BNRY frames by hand and carries them over non-blocking stream sockets, so a
 * test can play either end of a connection. A peer gets its socket from a connect call or by
 * adopting a descriptor that the listener accepted. Queued bytes leave only when pump() runs; the
 * same call reads what has arrived, passes it through the decoder and appends the complete frames
 * to the peer's list, which the counting methods then scan.
 */
#include "bnry_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The steady clock does not jump when the system time is set, so differences between two values
// are real durations.
int64_t bc_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string bc_header(uint32_t word) {
    // The word goes out high byte first: 258 becomes the bytes 0, 0, 1, 2.
    std::string h = "BNRY";
    h.push_back((char)(word >> 24));
    h.push_back((char)(word >> 16));
    h.push_back((char)(word >> 8));
    h.push_back((char)word);
    return h;
}

// The payload must stay below 2^31 bytes, because bit 31 of the word marks a command.
std::string bc_data_frame(const std::string &payload) { return bc_header((uint32_t)payload.size()) + payload; }

std::string bc_ping_frame() { return bc_header(0); }

std::string bc_command_frame(unsigned command, uint32_t data) {
    // The masks keep oversized arguments out of the neighbouring bits. Command 3 with data 5 gives
    // 0x83000005.
    return bc_header(0x80000000u | ((command & 0x0Fu) << 24) | (data & 0x00FFFFFFu));
}

// Consumes whole frames from the front of buf and leaves a partial one for a later call. With 20
// bytes buffered and a first word of 5, one frame of 13 bytes is taken and 7 bytes stay, too few
// for another header.
void BcDecoder::take(std::vector<BcFrame> &out) {
    size_t pos = 0;
    while (!bad && buf.size() - pos >= 8) {
        const unsigned char *p = (const unsigned char *)buf.data() + pos;
        // After a wrong magic there is no way to tell where the next frame starts, so decoding
        // ends; frames decoded before it are kept.
        if (memcmp(p, "BNRY", 4) != 0) {
            bad = true;
            break;
        }
        uint32_t w = ((uint32_t)p[4] << 24) | ((uint32_t)p[5] << 16) | ((uint32_t)p[6] << 8) | p[7];
        size_t need = 8;
        // Only data frames have bytes after the header; in a command the low bits are data, not a
        // length.
        if (w != 0 && !(w & 0x80000000u)) need += w;
        if (buf.size() - pos < need) break;
        BcFrame f;
        f.word = w;
        if (need > 8) f.payload.assign(buf, pos + 8, need - 8);
        f.at = bc_now_ms();
        out.push_back(std::move(f));
        pos += need;
    }
    buf.erase(0, pos);
}

// ---- peer ----------------------------------------------------------------------------------

static void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

BcPeer::~BcPeer() { close(); }

void BcPeer::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Takes over the descriptor, closing any earlier one. Only eof starts afresh; the queue, the
// decoder and the collected frames carry over.
void BcPeer::adopt(int accepted_fd) {
    close();
    fd = accepted_fd;
    eof = false;
    if (fd >= 0) set_nonblocking(fd);
}

bool BcPeer::connect_unix(const std::string &path) {
    close();
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The terminating zero must fit too, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof a.sun_path) return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    // The socket is still blocking here, so the result is final; adopt() makes it non-blocking
    // afterwards.
    if (::connect(s, (sockaddr *)&a, sizeof a) < 0) {
        ::close(s);
        return false;
    }
    adopt(s);
    return true;
}

bool BcPeer::connect_tcp(uint16_t port) {
    close();
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    if (::connect(s, (sockaddr *)&a, sizeof a) < 0) {
        ::close(s);
        return false;
    }
    adopt(s);
    return true;
}

bool BcPeer::pump() {
    if (fd < 0) return false;
    while (!out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out.erase(0, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The send buffer is full: the rest stays in out for the next pump(), and reading still
        // goes ahead.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        eof = true;
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            received += (size_t)n;
            in.feed(buf, (size_t)n);
            continue;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        eof = true;
        break;
    }
    // Runs even after the end of the stream, so frames that came just before the close are kept
    // although pump() returns false.
    in.take(frames);
    return !eof;
}

int BcPeer::count_pings() const {
    int n = 0;
    for (const auto &f : frames) n += f.is_ping();
    return n;
}

int BcPeer::count_data() const {
    int n = 0;
    for (const auto &f : frames) n += f.is_data();
    return n;
}

std::vector<BcFrame> BcPeer::data_frames() const {
    std::vector<BcFrame> v;
    for (const auto &f : frames)
        if (f.is_data()) v.push_back(f);
    return v;
}

// ---- listener ------------------------------------------------------------------------------

BcListener::~BcListener() { close(); }

void BcListener::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool BcListener::listen_unix(const std::string &path) {
    close();
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // A socket file left at this path would make bind fail.
    unlink(path.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    if (bind(s, (sockaddr *)&a, sizeof a) < 0 || ::listen(s, 16) < 0) {
        ::close(s);
        return false;
    }
    set_nonblocking(s);
    fd = s;
    return true;
}

bool BcListener::listen_tcp(uint16_t *port) {
    close();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    // The port is still zero from memset, so the kernel picks a free one, and getsockname reads
    // back which.
    if (bind(s, (sockaddr *)&a, sizeof a) < 0 || ::listen(s, 16) < 0 || getsockname(s, (sockaddr *)&a, &al) < 0) {
        ::close(s);
        return false;
    }
    set_nonblocking(s);
    fd = s;
    *port = ntohs(a.sin_port);
    return true;
}

int BcListener::accept() {
    if (fd < 0) return -1;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // requested here. The caller owns the descriptor.
    int s = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return s;
}

// ---- temp dir ------------------------------------------------------------------------------

BcTempDir::BcTempDir() {
    // mkdtemp writes the final name into this array, so it must be writable. On failure path stays
    // empty and the destructor does nothing.
    char tmpl[] = "/tmp/bnry-test-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
}

BcTempDir::~BcTempDir() {
    if (path.empty()) return;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            unlink((path + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    // Succeeds only on an empty directory; the loop above unlinks direct entries and does not
    // descend into subdirectories.
    rmdir(path.c_str());
}
