// The output queue with large messages: one BNRY frame (over a unix socket) or one WebSocket
// binary message (server side, over TCP on loopback) of the given size is sent at a time, and
// the event loop runs until the connection's output buffer is empty; a plain-socket reader on a
// thread of its own keeps up, reading and dropping the bytes. Reported: bytes per second of
// payload, and the CPU time of the process (sender and reader) per message.
//
// The reader does its own framing-free reading (counts bytes), so only the sending side is the
// library's.
#include "bench_proc.h"
#include "ns.h"
#include "ns_bnry.h"
#include "ns_http.h"
#include "ns_http_ws.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads and drops everything from fd until it ends; counts the bytes.
struct Reader {
    int fd = -1;
    std::atomic<uint64_t> got{0};
    std::thread t;
    void start(int s) {
        fd = s;
        t = std::thread([this] {
            std::string buf(1 << 20, '\0');
            for (;;) {
                ssize_t n = recv(fd, &buf[0], buf.size(), 0);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR) continue;
                    break;
                }
                got += (uint64_t)n;
            }
        });
    }
    void stop() {
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        if (t.joinable()) t.join();
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// Runs the loop until the output buffer of c is empty, then waits for the reader to have every
// byte sent so far (the loop has nothing to wait for then).
void drain(ns_connection *c, Reader &r, uint64_t want) {
    while (c->out.len > c->out.pos && !(c->status & NS_STATUS_CLOSED)) ns_poll();
    while (r.got.load() < want && !(c->status & NS_STATUS_CLOSED)) std::this_thread::yield();
}

// ---- BNRY ----------------------------------------------------------------------------------

ns_bnry_connection *g_bnry = nullptr;

int bnry_cb(ns_bnry_connection *b, int ev, void *, void *) {
    if (ev == NS_BNRY_EV_CONNECTED) g_bnry = b;
    return 0;
}

void BM_BnryLargeFrame(benchmark::State &state) {
    char tmpl[] = "/tmp/bench-queue-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temp dir");
        return;
    }
    std::string path = std::string(tmpl) + "/q.us";
    ns_param_poll_interval = 1;
    ns_bnry_init();
    g_bnry = nullptr;
    Reader reader;
    if (ns_bnry_unix_listen(path.c_str(), bnry_cb, nullptr)) {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (s >= 0 && connect(s, (sockaddr *)&a, sizeof a) == 0) reader.start(s);
        else if (s >= 0) close(s);
        for (int i = 0; i < 2000 && !g_bnry; i++) ns_poll();
    }
    if (!g_bnry) {
        state.SkipWithError("no link");
    } else {
        size_t size = (size_t)state.range(0);
        std::string payload(size, 'b');
        uint64_t sent = 0;
        for (auto _ : state) {
            ns_bnry_send(g_bnry, payload.data(), (ptrdiff_t)size);
            sent += size + 8;
            drain(g_bnry->ns, reader, sent);
        }
        state.SetBytesProcessed(state.iterations() * (int64_t)size);
    }
    reader.stop();
    ns_bnry_free();
    unlink(path.c_str());
    rmdir(tmpl);
}
BENCHMARK(BM_BnryLargeFrame)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime()->MeasureProcessCPUTime();

// ---- WebSocket -----------------------------------------------------------------------------

ns_http_connection *g_ws = nullptr;

int ws_cb(ns_http_connection *c, int ev, void *, void *) {
    if (ev == NS_HTTP_EV_WS_CONNECTED) g_ws = c;
    return 0;
}

// A plain client that upgrades and reads the 101 answer itself.
int ws_client(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (sockaddr *)&sa, sizeof sa) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    const char req[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (send(s, req, sizeof req - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof req - 1)) {
        close(s);
        return -1;
    }
    return s;
}

// Reads the 101 answer's head (byte by byte, so that no frame byte is taken).
bool read_head(int s) {
    std::string head;
    char ch;
    while (head.size() < 4096 && recv(s, &ch, 1, 0) == 1) {
        head.push_back(ch);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            return head.compare(0, 12, "HTTP/1.1 101") == 0;
    }
    return false;
}

void BM_WsLargeMessage(benchmark::State &state) {
    ns_param_poll_interval = 1;
    ns_http_init();
    g_ws = nullptr;
    uint16_t port = free_port();
    Reader reader;
    int s = -1;
    if (port && ns_http_listen(port, 0, ws_cb, nullptr)) {
        s = ws_client(port);
        std::atomic<bool> ok{false};
        std::thread head([&] { ok = s >= 0 && read_head(s); });
        for (int i = 0; i < 2000 && !g_ws; i++) ns_poll();
        for (int i = 0; i < 200; i++) ns_poll();
        head.join();
        if (ok) reader.start(s);
        else if (s >= 0) close(s);
    }
    if (!g_ws || reader.fd < 0) {
        state.SkipWithError("no WebSocket");
    } else {
        size_t size = (size_t)state.range(0);
        std::string payload(size, 'w');
        size_t head = size <= 125 ? 2 : size <= 0xFFFF ? 4 : 10;
        uint64_t sent = 0;
        for (auto _ : state) {
            ns_http_ws_send_data(g_ws, payload.data(), (ptrdiff_t)size);
            sent += size + head;
            drain(g_ws->ns, reader, sent);
        }
        state.SetBytesProcessed(state.iterations() * (int64_t)size);
    }
    reader.stop();
    ns_http_free();
}
BENCHMARK(BM_WsLargeMessage)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
