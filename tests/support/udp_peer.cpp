#include "udp_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#ifndef TEST_SUPPORT_DIR
#error "TEST_SUPPORT_DIR must be defined by the build"
#endif

static int64_t peer_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string udp_hex(const std::string &data) {
    static const char digits[] = "0123456789abcdef";
    if (data.empty()) return "-";
    std::string h;
    for (unsigned char ch : data) {
        h += digits[ch >> 4];
        h += digits[ch & 15];
    }
    return h;
}

std::string udp_unhex(const std::string &hex) {
    std::string d;
    if (hex == "-") return d;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) d += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return d;
}

UdpPeer::~UdpPeer() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

bool UdpPeer::start() {
    int to_peer[2], from_peer[2];
    if (pipe2(to_peer, O_CLOEXEC) != 0) return false;
    if (pipe2(from_peer, O_CLOEXEC) != 0) {
        close(to_peer[0]);
        close(to_peer[1]);
        return false;
    }
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(to_peer[0], 0);
        dup2(from_peer[1], 1);
        const char *script = TEST_SUPPORT_DIR "/udp_peer.py";
        // Debian's interpreter first: a wrapper found on PATH may take a second to start.
        execl("/usr/bin/python3", "python3", "-u", script, (char *)nullptr);
        execlp("python3", "python3", "-u", script, (char *)nullptr);
        _exit(127);
    }
    close(to_peer[0]);
    close(from_peer[1]);
    in = to_peer[1];
    out = from_peer[0];
    return true;
}

void UdpPeer::command(const std::string &line) {
    std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
        ssize_t n = write(in, l.data() + off, l.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += (size_t)n;
    }
}

std::string UdpPeer::expect(const std::string &prefix, int timeout_ms, const std::function<void()> &turn) {
    int64_t end = peer_now_ms() + timeout_ms;
    for (;;) {
        size_t eol;
        while ((eol = buf.find('\n')) != std::string::npos) {
            lines.push_back(buf.substr(0, eol));
            buf.erase(0, eol + 1);
        }
        for (auto it = lines.begin(); it != lines.end(); ++it) {
            if (it->compare(0, prefix.size(), prefix) != 0) continue;
            std::string line = *it;
            lines.erase(it);
            return line;
        }
        if (peer_now_ms() > end) return "";
        pollfd p = {out, POLLIN, 0};
        if (poll(&p, 1, turn ? 0 : 5) > 0) {
            char tmp[70000];
            ssize_t n = read(out, tmp, sizeof tmp);
            if (n <= 0) return "";  // the peer ended
            buf.append(tmp, (size_t)n);
            continue;
        }
        if (turn) turn();
    }
}

uint16_t UdpPeer::open(const std::string &name, uint16_t port, const std::function<void()> &turn) {
    command("open " + name + " " + std::to_string(port));
    std::string l = expect("port " + name + " ", 5000, turn);
    return l.empty() ? 0 : (uint16_t)atoi(l.c_str() + 6 + name.size());
}

bool UdpPeer::send(const std::string &name, uint16_t port, const std::string &data, const std::function<void()> &turn) {
    command("send " + name + " " + std::to_string(port) + " " + udp_hex(data));
    return !expect("sent " + name + " ", 5000, turn).empty();
}

bool UdpPeer::recv(const std::string &name, std::string *data, uint16_t *from_port, int timeout_ms,
                   const std::function<void()> &turn) {
    std::string l = expect("recv " + name + " ", timeout_ms, turn);
    if (l.empty()) return false;
    // recv NAME ADDR PORT HEX
    size_t a = 5 + name.size() + 1;
    size_t sp1 = l.find(' ', a);
    size_t sp2 = l.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    if (from_port) *from_port = (uint16_t)atoi(l.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    if (data) *data = udp_unhex(l.substr(sp2 + 1));
    return true;
}
