// WebSocket echo over loopback: 100-byte text messages from plain-socket clients (masked frames
// built here, not by the library) to the library's server, which echoes every message with
// ns_http_ws_send. The server's event loop runs alone on a second thread; the clients run on the
// benchmark's thread. With N connections, each iteration sends one message on every connection
// and waits for all N echoes. Reported: messages per second and the round-trip time of single
// messages (p50, p99, in microseconds). BM_WsEchoText: one connection, 60000-byte text messages,
// ASCII (0) or Cyrillic UTF-8 (1), where the server's UTF-8 check of the text shows most.
#include "bench_proc.h"
#include "ns.h"
#include "ns_http.h"
#include "ns_http_ws.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<bool> server_stop{false};
std::atomic<uint16_t> server_port{0};

int echo_cb(ns_http_connection *c, int ev, void *arg, void *) {
    if (ev == NS_HTTP_EV_WS_MESSAGE) {
        ws_state *ws = (ws_state *)arg;
        ns_http_ws_send(c, ws->msg_opcode, ws->data, ws->len);
    }
    return 0;
}

void server_main() {
    ns_http_init();
    uint16_t port = free_port();
    if (ns_http_listen(port, 0, echo_cb, nullptr)) server_port = port;
    while (!server_stop) ns_poll();
    ns_http_free();
}

int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

bool write_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// One client connection: handshake done, a read buffer, the time its message went out.
struct Client {
    int fd = -1;
    std::string in;
    int64_t sent_at = 0;
};

int open_client(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const char req[] = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!write_all(fd, req, sizeof req - 1)) {
        close(fd);
        return -1;
    }
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
            close(fd);
            return -1;
        }
        head.append(buf, (size_t)r);
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A masked text frame with the payload (at most 65535 bytes).
std::string make_frame(const std::string &payload) {
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    std::string f;
    f.push_back((char)0x81);
    if (payload.size() <= 125) {
        f.push_back((char)(0x80 | payload.size()));
    } else {
        f.push_back((char)(0x80 | 126));
        f.push_back((char)(payload.size() >> 8));
        f.push_back((char)payload.size());
    }
    f.append((const char *)key, 4);
    for (size_t i = 0; i < payload.size(); i++) f.push_back((char)(payload[i] ^ key[i % 4]));
    return f;
}

// A masked text frame with a 100-byte payload.
std::string make_frame() {
    std::string payload(100, 'x');
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)('a' + i % 26);
    return make_frame(payload);
}

// Takes one complete unmasked frame off the front of the buffer; false while incomplete.
bool take_frame(std::string *in) {
    if (in->size() < 2) return false;
    size_t l7 = (unsigned char)(*in)[1] & 0x7F;
    size_t head = 2, len = l7;
    if (l7 == 126) {
        if (in->size() < 4) return false;
        head = 4;
        len = ((size_t)(unsigned char)(*in)[2] << 8) | (unsigned char)(*in)[3];
    }
    if (in->size() < head + len) return false;
    in->erase(0, head + len);
    return true;
}

void BM_WsEcho(benchmark::State &state) {
    const int n = (int)state.range(0);
    uint16_t port = server_port;
    std::vector<Client> clients((size_t)n);
    for (auto &c : clients) {
        c.fd = open_client(port);
        if (c.fd < 0) {
            state.SkipWithError("cannot connect to the echo server");
            for (auto &d : clients)
                if (d.fd >= 0) close(d.fd);
            return;
        }
    }
    const std::string frame = make_frame();
    std::vector<int64_t> rtt;
    rtt.reserve(1 << 20);
    std::vector<pollfd> pfds((size_t)n);
    int64_t messages = 0;
    for (auto _ : state) {
        for (auto &c : clients) {
            c.sent_at = now_us();
            if (!write_all(c.fd, frame.data(), frame.size())) {
                state.SkipWithError("write failed");
                break;
            }
        }
        int pending = n;
        std::vector<bool> done((size_t)n, false);
        while (pending > 0) {
            for (int i = 0; i < n; i++)
                pfds[(size_t)i] = {clients[(size_t)i].fd, (short)(done[(size_t)i] ? 0 : POLLIN), 0};
            if (poll(pfds.data(), (nfds_t)n, 5000) <= 0) {
                state.SkipWithError("echo timed out");
                pending = 0;
                break;
            }
            for (int i = 0; i < n; i++) {
                if (done[(size_t)i] || !(pfds[(size_t)i].revents & POLLIN)) continue;
                Client &c = clients[(size_t)i];
                char buf[4096];
                ssize_t r = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0) c.in.append(buf, (size_t)r);
                if (take_frame(&c.in)) {
                    if (rtt.size() < rtt.capacity()) rtt.push_back(now_us() - c.sent_at);
                    done[(size_t)i] = true;
                    pending--;
                    messages++;
                }
            }
        }
    }
    for (auto &c : clients) close(c.fd);
    state.counters["msgs/s"] = benchmark::Counter((double)messages, benchmark::Counter::kIsRate);
    if (!rtt.empty()) {
        std::sort(rtt.begin(), rtt.end());
        state.counters["p50_us"] = (double)rtt[rtt.size() / 2];
        state.counters["p99_us"] = (double)rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)];
    }
}
BENCHMARK(BM_WsEcho)->Arg(1)->Arg(50)->UseRealTime()->MinTime(2.0);

void BM_WsEchoText(benchmark::State &state) {
    Client c;
    c.fd = open_client(server_port);
    if (c.fd < 0) {
        state.SkipWithError("cannot connect to the echo server");
        return;
    }
    // Words of Latin letters, or of Cyrillic ones (two bytes each), and spaces.
    std::string text;
    const char *letter = state.range(0) ? "\xD0\xB6" : "w";
    while (text.size() < 60000) {
        for (int i = 0; i < 7 && text.size() < 59999; i++) text += letter;
        text += ' ';
    }
    text.resize(60000, ' ');
    const std::string frame = make_frame(text);
    int64_t messages = 0;
    for (auto _ : state) {
        if (!write_all(c.fd, frame.data(), frame.size())) {
            state.SkipWithError("write failed");
            break;
        }
        while (!take_frame(&c.in)) {
            pollfd p = {c.fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) {
                state.SkipWithError("echo timed out");
                break;
            }
            char buf[65536];
            ssize_t r = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) c.in.append(buf, (size_t)r);
        }
        messages++;
    }
    close(c.fd);
    state.SetBytesProcessed(messages * (int64_t)text.size());
    state.counters["msgs/s"] = benchmark::Counter((double)messages, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WsEchoText)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    std::thread server(server_main);
    for (int i = 0; i < 500 && !server_port; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server_stop = true;
    server.join();
    return 0;
}
