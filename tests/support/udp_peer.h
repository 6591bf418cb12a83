// The Python UDP peer (udp_peer.py) run as a child process: commands go to its standard input,
// its lines come back from its standard output. Waits take a deadline and a function to turn
// while nothing has arrived (the test's event loop), so the library under test keeps running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

struct UdpPeer {
    pid_t pid = -1;
    int in = -1, out = -1;          // the peer's standard input (we write) and output (we read)
    std::string buf;                // output read, not yet split into lines
    std::deque<std::string> lines;  // lines not yet taken

    UdpPeer() = default;
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;
    ~UdpPeer();

    // Starts python3 with the script; false when it cannot run.
    bool start();
    void command(const std::string &line);
    // The first line not yet taken that begins with prefix (others stay); "" on time-out.
    std::string expect(const std::string &prefix, int timeout_ms, const std::function<void()> &turn = {});
    // Binds a socket named name on 127.0.0.1 (port 0: any); its port, 0 on failure.
    uint16_t open(const std::string &name, uint16_t port = 0, const std::function<void()> &turn = {});
    // Sends one datagram from the named socket to 127.0.0.1:port; true when the peer sent it.
    bool send(const std::string &name, uint16_t port, const std::string &data, const std::function<void()> &turn = {});
    // The next datagram the named socket receives: its data, and the sender's port; false on
    // time-out.
    bool recv(const std::string &name, std::string *data, uint16_t *from_port, int timeout_ms,
              const std::function<void()> &turn = {});
};

std::string udp_hex(const std::string &data);
std::string udp_unhex(const std::string &hex);
