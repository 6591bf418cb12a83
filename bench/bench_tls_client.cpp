// A load client for TLS handshakes (bench/bench_tls.sh runs it against keystead and nginx): each
// thread, until the time is up, opens a new TCP connection to 127.0.0.1, makes a full TLS 1.3
// handshake (no session resumption, no certificate check), sends one GET, reads the whole answer
// (by its Content-Length) and closes the session and the socket. Prints the completed exchanges per
// second. A plain main with OpenSSL, not a Google Benchmark program: servers that keep a
// connection open after any answer (keystead does) cannot be measured with "Connection: close".
//
//   bench_tls_client <port> <seconds> <threads> <path> [header line]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

std::atomic<uint64_t> done{0}, failed{0};
std::atomic<bool> stop{false};

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One exchange: true when the whole answer arrived.
bool exchange(SSL_CTX *ctx, uint16_t port, const std::string &request) {
    int fd = connect_to(port);
    if (fd < 0) return false;
    SSL *ssl = SSL_new(ctx);
    bool ok = ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
        SSL_write(ssl, request.data(), (int)request.size()) == (int)request.size();
    std::string in;
    size_t need = std::string::npos;
    char buf[16384];
    while (ok) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
            ok = false;
            break;
        }
        in.append(buf, (size_t)n);
        if (need == std::string::npos) {
            size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            size_t cl = in.find("Content-Length: ");
            if (cl == std::string::npos || cl > end || in.compare(9, 3, "200") != 0) {
                ok = false;
                break;
            }
            need = end + 4 + strtoull(in.c_str() + cl + 16, nullptr, 10);
        }
        if (in.size() >= need) break;
    }
    if (ssl) {
        if (ok) SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ERR_clear_error();
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s <port> <seconds> <threads> <path> [header line]\n", argv[0]);
        return 2;
    }
    uint16_t port = (uint16_t)atoi(argv[1]);
    double seconds = atof(argv[2]);
    int threads = atoi(argv[3]);
    std::string request = std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (argc > 5) request += std::string(argv[5]) + "\r\n";
    request += "\r\n";
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return 1;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (!exchange(ctx, port, request)) {
        fprintf(stderr, "no answer from port %u\n", port);
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([&] {
            while (!stop.load()) (exchange(ctx, port, request) ? done : failed)++;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : pool) t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("handshakes/s: %.1f (%llu done, %llu failed in %.2f s)\n", (double)done.load() / elapsed,
           (unsigned long long)done.load(), (unsigned long long)failed.load(), elapsed);
    SSL_CTX_free(ctx);
    return failed.load() ? 1 : 0;
}
