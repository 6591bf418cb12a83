/*
 * Sends raw request bytes and cuts the answers out of the received stream. HttpClient reads
 * through read_more, which appends what arrives to a buffer until an absolute deadline. read_reply
 * takes one response off the front of pending, head first and then the body, and leaves further
 * bytes there for the next call, so replies to pipelined requests come out in order.
 * http_replies_to_end runs the same parser over bytes collected beforehand.
 */
#include "http_client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The steady clock keeps deadlines unaffected by changes of the system time.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Reads more bytes into buf before the deadline; 1 data, 0 peer closed, -1 time-out or error.
int read_more(int fd, std::string &buf, int64_t deadline) {
    for (;;) {
        // Worked out anew in each round, so interrupted or fruitless waits use up the one deadline
        // instead of restarting it. With nothing left it returns before touching fd, even if data
        // is waiting.
        int64_t left = deadline - now_ms();
        if (left <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        char tmp[16384];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n > 0) {
            buf.append(tmp, (size_t)n);
            return 1;
        }
        if (n == 0) return 0;
        // Readiness from poll is no promise that recv finds data, so an empty read goes back to
        // waiting.
        if (errno == EINTR || errno == EAGAIN) continue;
        return 0;  // reset: counts as closed
    }
}

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

// Expects the head with its closing blank line. False for a missing status line or a header line
// without a colon; fields parsed before that stay set in r.
bool parse_head(const std::string &head, HttpReply &r) {
    size_t eol = head.find("\r\n");
    if (eol == std::string::npos) return false;
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) return false;
    r.version = line.substr(0, sp1);
    size_t sp2 = line.find(' ', sp1 + 1);
    // For "HTTP/1.1 200 OK" sp1 is 8 and sp2 is 12, so the three characters from 9 are the status.
    // Without a second space the rest of the line is taken and the reason stays empty.
    r.status = atoi(line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1).c_str());
    r.reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    size_t pos = eol + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // A line end right at pos is the blank line that closes the head.
        if (e == std::string::npos || e == pos) break;
        std::string h = head.substr(pos, e - pos);
        size_t colon = h.find(':');
        if (colon == std::string::npos) return false;
        r.headers.emplace_back(h.substr(0, colon), trim(h.substr(colon + 1)));
        pos = e + 2;
    }
    return true;
}

}  // namespace

std::string HttpReply::header(const std::string &name, bool *found) const {
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
            if (found) *found = true;
            return h.second;
        }
    if (found) *found = false;
    return "";
}

size_t HttpReply::count(const std::string &name) const {
    size_t n = 0;
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) n++;
    return n;
}

bool HttpClient::connect(uint16_t port) {
    fd.reset(raw_tcp_connect(port));
    // Bytes left from an earlier connection must not be parsed as the start of a reply on this
    // one.
    pending.clear();
    return (bool)fd;
}

bool HttpClient::send(const std::string &bytes) { return raw_write_all(fd.fd, bytes); }

HttpReply HttpClient::read_reply(int timeout_ms, bool head_request) {
    HttpReply r;
    int64_t deadline = now_ms() + timeout_ms;
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos)
        if (read_more(fd.fd, pending, deadline) <= 0) return r;
    r.head = pending.substr(0, end + 4);
    // The head is gone from pending even if the body then fails to arrive, so a reply that is not
    // ok cannot be read again.
    pending.erase(0, end + 4);
    if (!parse_head(r.head, r)) return r;
    // An answer to HEAD may announce a Content-Length with no body behind it; without the flag the
    // read would wait for those bytes.
    bool no_body = head_request || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
    if (no_body) {
        r.ok = true;
        return r;
    }
    bool has_len = false;
    std::string cl = r.header("Content-Length", &has_len);
    if (has_len) {
        size_t n = (size_t)strtoull(cl.c_str(), nullptr, 10);
        while (pending.size() < n)
            if (read_more(fd.fd, pending, deadline) <= 0) return r;
        r.body = pending.substr(0, n);
        pending.erase(0, n);
        r.ok = true;
        return r;
    }
    if (strcasecmp(r.header("Transfer-Encoding").c_str(), "chunked") == 0) {
        for (;;) {
            size_t e;
            while ((e = pending.find("\r\n")) == std::string::npos)
                if (read_more(fd.fd, pending, deadline) <= 0) return r;
            size_t n = (size_t)strtoull(pending.substr(0, e).c_str(), nullptr, 16);
            // Waits for the size line, the data and the line end after it. For "5\r\nhello\r\n" e
            // is 1, so 10 bytes are needed and the data starts at 3. The last chunk, "0\r\n\r\n",
            // takes 5 bytes and adds nothing to the body.
            while (pending.size() < e + 2 + n + 2)
                if (read_more(fd.fd, pending, deadline) <= 0) return r;
            r.body += pending.substr(e + 2, n);
            pending.erase(0, e + 2 + n + 2);
            if (n == 0) break;
        }
        r.ok = true;
        return r;
    }
    // With neither length nor chunked coding, only the peer's close marks the end of the body; a
    // time-out leaves the bytes in pending.
    for (;;) {
        int m = read_more(fd.fd, pending, deadline);
        if (m == 0) break;
        if (m < 0) return r;
    }
    r.body = pending;
    pending.clear();
    r.ok = true;
    return r;
}

HttpReply HttpClient::exchange(const std::string &request, int timeout_ms, bool head_request) {
    if (!send(request)) return HttpReply();
    return read_reply(timeout_ms, head_request);
}

// A reset counts as closed too, and pending is left as it was.
bool HttpClient::wait_closed(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    std::string sink;
    for (;;) {
        int m = read_more(fd.fd, sink, deadline);
        if (m == 0) return true;
        if (m < 0) return false;
        sink.clear();
    }
}

std::string HttpClient::read_all(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    std::string out = pending;
    pending.clear();
    while (read_more(fd.fd, out, deadline) > 0) {}
    return out;
}

std::string http_replies_to_end(int fd, int timeout_ms, const std::function<void()> &pump) {
    int end = -1;
    HttpClient cl;
    cl.pending = raw_read_to_end(fd, timeout_ms, &end, pump);
    std::string out;
    // A zero time-out makes read_reply parse only what pending holds, since read_more gives up
    // before using the unconnected fd. The first incomplete answer ends the loop; its head, once
    // parsed, is not among the bytes counted below.
    for (HttpReply r; (r = cl.read_reply(0)).ok;) out += (out.empty() ? "" : " ") + std::to_string(r.status);
    if (!cl.pending.empty()) out += "; " + std::to_string(cl.pending.size()) + " bytes more";
    if (end < 0) return out + "; no end in time";
    return out + "; then " + (end == 0 ? std::string("the orderly end") : strerror(end));
}

std::string http_get(const std::string &target, const std::vector<std::string> &extra) {
    std::string s = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto &h : extra) s += h + "\r\n";
    return s + "\r\n";
}
