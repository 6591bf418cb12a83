// Plain socket peers for wire tests: TCP and unix-socket clients and listeners written with the
// system calls only, so a test's other side does not depend on the library under test.
// Every call that waits takes a deadline in milliseconds; descriptors are closed by the caller
// (or by RawFd).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Owns one descriptor; closes it on destruction.
struct RawFd {
    int fd = -1;
    RawFd() = default;
    explicit RawFd(int f) : fd(f) {}
    RawFd(const RawFd &) = delete;
    RawFd &operator=(const RawFd &) = delete;
    RawFd(RawFd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    RawFd &operator=(RawFd &&o) noexcept;
    ~RawFd();
    void reset(int f = -1);
    int release();
    explicit operator bool() const { return fd >= 0; }
};

// Appends what the socket holds without blocking; true once the peer has closed its writing
// half (or on an error other than "no data yet").
bool raw_drain(int fd, std::string &acc);
// TCP client connected (blocking connect) to 127.0.0.1:port; with src_ip it first binds to that
// source address (for example "127.0.0.5"), with rcvbuf it sets its receive buffer to that many
// bytes before it connects (a small receive window). -1 on failure.
int raw_tcp_connect(uint16_t port, const char *src_ip = nullptr, int rcvbuf = 0);
// TCP client whose connect is started non-blocking; the descriptor stays non-blocking.
int raw_tcp_connect_nb(uint16_t port);
// TCP listener on 127.0.0.1:port (0 = any free port) with the given backlog; -1 on failure.
int raw_tcp_listen(uint16_t port, int backlog = 16);
// The local port of a bound socket, 0 on failure.
uint16_t raw_local_port(int fd);
// A port on 127.0.0.1 that was free a moment ago, below the ephemeral range.
uint16_t raw_free_port();

// Unix-socket client connected to path; -1 on failure.
int raw_unix_connect(const std::string &path);
// Unix-socket listener at path (an old file at the path is removed first); -1 on failure.
int raw_unix_listen(const std::string &path, int backlog = 16);

// Accepts one connection, waiting at most timeout_ms; -1 on failure or time-out.
int raw_accept(int listen_fd, int timeout_ms);

// Writes all bytes (blocking); false on failure.
bool raw_write_all(int fd, const void *data, size_t len);
bool raw_write_all(int fd, const std::string &text);

// A peer that streams bytes at a service until it has sent its total or the service ends it.
struct RawStream {
    RawFd fd;
    size_t total = 0;
    size_t sent = 0;
    bool ended = false;  // the service closed or reset the connection
    std::string got;     // what the service sent back (filled by the caller)
};

// Sends to every stream round-robin without blocking until each has sent its total or was ended,
// or timeout_ms passed; tick, when given, runs after every round.
void raw_stream_all(std::vector<RawStream> &streams, int timeout_ms, const std::function<void()> &tick = {});
// Reads until exactly len bytes arrived, the peer closed, or the deadline; returns what came.
std::string raw_read_n(int fd, size_t len, int timeout_ms);
// Reads whatever arrives until the peer closes or the deadline; *eof tells which ended it.
std::string raw_read_until_eof(int fd, int timeout_ms, bool *eof = nullptr);
// Waits until the peer has closed (read returns 0 or a reset), discarding data; true when it did.
bool raw_wait_closed(int fd, int timeout_ms);
// Reads everything until the connection ends or timeout_ms pass, calling pump (when given) between
// short waits. *end tells how it ended: 0 the peer's orderly close, the error number of a reset
// (ECONNRESET), -1 the time-out.
std::string raw_read_to_end(int fd, int timeout_ms, int *end, const std::function<void()> &pump = {});
// True when the descriptor becomes readable within timeout_ms.
bool raw_readable(int fd, int timeout_ms);

// Sets the receive buffer size (SO_RCVBUF) of a socket.
void raw_set_rcvbuf(int fd, int bytes);
// Blocking sends and receives on a socket give up after seconds (SO_SNDTIMEO, SO_RCVTIMEO).
void raw_set_timeouts(int fd, int seconds);

// A fresh directory under /tmp, removed with its files by the destructor.
struct RawTempDir {
    std::string path;
    RawTempDir();
    ~RawTempDir();
    RawTempDir(const RawTempDir &) = delete;
    RawTempDir &operator=(const RawTempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};
