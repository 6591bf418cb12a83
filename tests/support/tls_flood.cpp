#include "tls_flood.h"

#include <algorithm>

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "ns_loop.h"
#include "rawsock.h"
#include "tls_peer.h"

std::string canned_client_hello() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    std::string hello;
    if (ssl) {
        BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        SSL_do_handshake(ssl);  // wants the server's answer; the hello waits in out
        char *data = nullptr;
        long n = BIO_get_mem_data(out, &data);
        if (n > 0) hello.assign(data, (size_t)n);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

Flood::Flood() {
    void *m = mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    answered = m == MAP_FAILED ? nullptr : (long *)m;
    if (answered) *answered = 0;
}

Flood::~Flood() {
    stop();
    if (answered) munmap(answered, sizeof(long));
}

long Flood::count() const { return answered ? __atomic_load_n(answered, __ATOMIC_SEQ_CST) : 0; }

bool Flood::start(int processes, uint16_t port, const std::string &hello) {
    if (!answered || hello.empty()) return false;
    for (int i = 0; i < processes; i++) {
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) run(port, hello);
        pids.push_back(pid);
    }
    return true;
}

bool Flood::exchange(uint16_t port, const std::string &hello) {
    int fd = raw_tcp_connect(port);
    if (fd < 0) return false;
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char first;
    bool answered =
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == (ssize_t)hello.size() && recv(fd, &first, 1, 0) == 1;
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    return answered;
}

int64_t Flood::alone_ms(uint16_t port, const std::string &hello) {
    int64_t longest = 0;
    for (int i = 0; i < 3; i++) {
        bool answered = false;
        longest = std::max(longest, took_ms([&] { answered = exchange(port, hello); }));
        if (!answered) return -1;
    }
    return longest;
}

int64_t Flood::bound(int64_t alone_ms) { return std::min<int64_t>(2000 + 8 * alone_ms, 8000); }

void Flood::run(uint16_t port, const std::string &hello) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int64_t end = now_ms() + 60000;
    while (now_ms() < end)
        if (exchange(port, hello)) __atomic_add_fetch(answered, 1, __ATOMIC_SEQ_CST);
    _exit(0);
}

void Flood::stop() {
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pids.clear();
}

const std::string &slow_key_dir() {
    static RawTempDir dir;
    static std::string made;
    if (made.empty()) {
        std::string out;
        if (ossl_run({"req", "-x509", "-newkey", "rsa:4096", "-nodes", "-keyout", dir.file("key.pem"), "-out",
                      dir.file("cert.pem"), "-days", "2", "-subj", "/CN=localhost"},
                     &out, "", 120000) == 0)
            made = dir.path;
    }
    return made;
}

int64_t took_ms(const std::function<void()> &f) {
    int64_t start = now_ms();
    f();
    return now_ms() - start;
}
