// A TLS handshake flood for wire tests: processes that replay a canned ClientHello against a
// listener and do no cryptography of their own, a server key whose signatures are slow, and the
// time a call took.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The first flight of a TLS client (its ClientHello), made once with memory BIOs: a flooder sends
// these bytes again and again. "" when it cannot be made.
std::string canned_client_hello();

// Processes that each connect, send the canned hello, wait for the first byte of the answer and
// reset the connection, over and over, until they are stopped or their minute is up.
struct Flood {
    std::vector<pid_t> pids;
    long *answered = nullptr;  // first bytes received, all processes together (shared memory)

    Flood();
    ~Flood();
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;
    long count() const;
    // Starts the processes against 127.0.0.1:port; false when one cannot be started.
    bool start(int processes, uint16_t port, const std::string &hello);
    // One connection: the hello, the first byte of the answer, the reset. Whether that byte came.
    static bool exchange(uint16_t port, const std::string &hello);
    // The longest of a few first answers alone: the slow key's cost on this build and machine.
    // -1 when one of them did not come.
    static int64_t alone_ms(uint16_t port, const std::string &hello);
    // What a fresh client may wait for during a flood, given alone_ms: its handshake and request
    // take a few turns, each of them a few of the flood's handshakes long. Capped below the calls'
    // own time-outs (10 s).
    static int64_t bound(int64_t alone_ms);
    // Kills the processes and waits for them.
    void stop();

  private:
    [[noreturn]] void run(uint16_t port, const std::string &hello);
};

// A directory with "cert.pem" and "key.pem", a server certificate for "localhost" with an RSA-4096
// key, whose signatures are slow: made once per process. "" when it could not be made.
const std::string &slow_key_dir();

// Milliseconds that f took.
int64_t took_ms(const std::function<void()> &f);
