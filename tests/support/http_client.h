// A plain HTTP/1.x client for wire tests, written on the socket calls of rawsock.h with its own
// response reader, so that tests of the library's HTTP server do not depend on the library's own
// framing. Blocking calls with deadlines; meant to run on a thread of its own while the test's
// thread turns the event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rawsock.h"

struct HttpReply {
    bool ok = false;      // a whole response was read
    std::string head;     // status line and header lines, as received, with the blank line
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    // The first header with that name (case-insensitive), or "" (found tells which).
    std::string header(const std::string &name, bool *found = nullptr) const;
    size_t count(const std::string &name) const;  // headers with that name
    std::string raw() const { return head + body; }
};

struct HttpClient {
    RawFd fd;
    std::string pending;  // bytes read past the last response

    bool connect(uint16_t port);
    bool send(const std::string &bytes);
    // Reads one response. A HEAD request's answer (head_request) and 1xx/204/304 answers have no
    // body; others are read by Content-Length, chunked coding, or until the peer closes.
    HttpReply read_reply(int timeout_ms, bool head_request = false);
    // send + read_reply.
    HttpReply exchange(const std::string &request, int timeout_ms, bool head_request = false);
    // True when the peer closed the connection within timeout_ms (data is discarded).
    bool wait_closed(int timeout_ms);
    // Whatever arrives until the peer closes or the deadline.
    std::string read_all(int timeout_ms);
};

// Reads until the peer ends the connection or timeout_ms pass (pump, when given, runs between short
// waits) and tells what came, for a test to compare: the status of each whole answer, what followed
// the last one, and the end, e.g. "200 200 413; then the orderly end" or "200; 3767 bytes more; then
// Connection reset by peer".
std::string http_replies_to_end(int fd, int timeout_ms, const std::function<void()> &pump = {});

// "GET <target> HTTP/1.1" with Host 127.0.0.1 and the extra header lines (each "Name: value").
std::string http_get(const std::string &target, const std::vector<std::string> &extra = {});
