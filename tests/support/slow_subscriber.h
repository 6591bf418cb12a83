// A subscriber that does not keep up, for tests of the bound on what a service pushes unasked: it
// takes at most a KiB at a time from its socket (WebSocket server frames or BNRY frames) and
// pings now and then, so it is alive but slow, and it keeps every byte it got. Also the test
// events it is sent: JSON data whose "n" numbers them.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "bnry_client.h"
#include "ws_client.h"

// The flood of a service's tests: what a subscriber may owe before it is closed (the services'
// bound) and what the resident size may pass it by, how much is published in events of kSlowPad
// bytes, kSlowBatch at a time.
const long kSlowBoundKiB = 4 * 1024;
const long kSlowMarginKiB = 8 * 1024;             // the relay's own buffers, the allocator's and an emulator's share
const size_t kSlowPublished = 32u * 1024 * 1024;  // eight times the bound
const size_t kSlowPad = 8000;
const int kSlowBatch = 32;

// The number an event carries ("n"), -1 when it carries none.
inline long slow_number_of(const std::string &message) {
    size_t at = message.find("\"n\":");
    return at == std::string::npos ? -1 : strtol(message.c_str() + at + 4, nullptr, 10);
}

// Event data numbered n, padded with pad bytes.
inline std::string slow_event_data(long n, size_t pad) {
    return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(pad, 'x') + "\"}";
}

struct SlowSubscriber {
    int fd = -1;        // borrowed: the socket of a client that subscribed
    bool ws = false;    // WebSocket (else BNRY)
    std::string bytes;  // everything received
    bool closed = false;

    // Takes up to n bytes (at most a KiB) of what is there without waiting.
    void take(size_t n) {
        char buf[1024];
        ssize_t got = recv(fd, buf, std::min(n, sizeof buf), MSG_DONTWAIT);
        if (got > 0) bytes.append(buf, (size_t)got);
        else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
    }
    // A soft ping on the WebSocket, a BNRY ping on the unix socket. One that fails because the
    // service has closed tells nothing: what it sent before may still wait to be read.
    void ping() {
        std::string p = ws ? ws_frame(1, "PING") : bc_ping_frame();
        (void)!send(fd, p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Reads everything until the service ends the connection; false when it stays open with
    // nothing coming for idle_ms.
    bool drain(int idle_ms) {
        char buf[65536];
        while (!closed) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, idle_ms) <= 0) return false;
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got > 0) bytes.append(buf, (size_t)got);
            else if (got == 0 || errno != EINTR) closed = true;
        }
        return true;
    }
    // The data messages received (pings and service commands left out; a frame cut short by the
    // end of the connection too).
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        if (ws) {
            std::string b = bytes;
            WsFrame f;
            while (ws_decode_frame(&b, &f) == 1)
                if (f.opcode == 1) out.push_back(f.payload);
            return out;
        }
        BcDecoder d;
        d.feed(bytes.data(), bytes.size());
        std::vector<BcFrame> frames;
        d.take(frames);
        for (const BcFrame &f : frames)
            if (f.is_data()) out.push_back(f.payload);
        return out;
    }
    // How what it got ends: "close <code>" (a WebSocket close frame behind whole frames), "end"
    // (whole frames and nothing more), "cut at <offset> of <bytes>" (the stream stops inside a
    // frame, or something follows the close frame).
    std::string ending() const {
        const unsigned char *p = (const unsigned char *)bytes.data();
        size_t at = 0, n = bytes.size();
        std::string last = "end";
        while (n - at >= (ws ? 2u : 8u)) {
            size_t head = 8;
            uint64_t len = 0;
            if (ws) {
                head = 2 + ((p[at + 1] & 0x7F) == 126 ? 2 : (p[at + 1] & 0x7F) == 127 ? 8 : 0);
                if (n - at < head) break;
                len = p[at + 1] & 0x7F;
                if (len >= 126) {
                    len = 0;
                    for (size_t i = 2; i < head; i++) len = (len << 8) | p[at + i];
                }
            } else {
                uint32_t w =
                    (uint32_t)p[at + 4] << 24 | (uint32_t)p[at + 5] << 16 | (uint32_t)p[at + 6] << 8 | p[at + 7];
                if (bytes.compare(at, 4, "BNRY") != 0) break;
                len = w & 0x80000000u ? 0 : w;
            }
            if (n - at - head < len) break;
            if (last != "end") break;
            if (ws && (p[at] & 0x0F) == 8)
                last = "close " + std::to_string(len >= 2 ? (unsigned)p[at + head] << 8 | p[at + head + 1] : 0u);
            at += head + (size_t)len;
        }
        return at == n ? last : "cut at " + std::to_string(at) + " of " + std::to_string(n);
    }
    // The numbers of the events of event it got, in the order they came.
    std::vector<long> numbers(const std::string &event) const {
        std::vector<long> out;
        for (const std::string &m : messages())
            if (m.find("\"event\":\"" + event + "\"") != std::string::npos) out.push_back(slow_number_of(m));
        return out;
    }
};
