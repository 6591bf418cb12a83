// An independent BNRY peer for wire tests: frames are built and decoded here from the frame
// format alone ("BNRY", a big-endian 32-bit word, the payload of a data frame), over plain
// non-blocking sockets. Nothing blocks: a test turns the library's loop and calls pump() in
// between, so both sides run on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Monotonic milliseconds.
int64_t bc_now_ms();

// The 8 header bytes for a word.
std::string bc_header(uint32_t word);
// A data frame carrying payload (word = its length; an empty payload gives the ping).
std::string bc_data_frame(const std::string &payload);
std::string bc_ping_frame();
// A service command: bit 31, command in bits 24-27, data in bits 0-23.
std::string bc_command_frame(unsigned command, uint32_t data);

// One decoded frame.
struct BcFrame {
    uint32_t word = 0;
    std::string payload;  // data frames only
    int64_t at = 0;       // bc_now_ms when it was complete
    bool is_ping() const { return word == 0; }
    bool is_command() const { return (word & 0x80000000u) != 0; }
    bool is_data() const { return word != 0 && !is_command(); }
    unsigned command() const { return (word >> 24) & 0x0Fu; }
    uint32_t command_data() const { return word & 0x00FFFFFFu; }
};

// Stream decoder: feed bytes, take the complete frames. Stops for good at a header whose magic is
// wrong (bad is set).
struct BcDecoder {
    std::string buf;
    bool bad = false;
    void feed(const char *data, size_t len) { buf.append(data, len); }
    void take(std::vector<BcFrame> &out);
};

// One non-blocking stream socket with an output queue and a decoder.
struct BcPeer {
    int fd = -1;
    std::string out;  // queued bytes not yet written
    BcDecoder in;
    std::vector<BcFrame> frames;  // every frame decoded so far
    size_t received = 0;          // bytes read
    bool eof = false;             // the other side closed (or reset)

    BcPeer() = default;
    BcPeer(const BcPeer &) = delete;
    BcPeer &operator=(const BcPeer &) = delete;
    ~BcPeer();

    bool connect_unix(const std::string &path);
    bool connect_tcp(uint16_t port);  // 127.0.0.1
    void adopt(int accepted_fd);
    void close();

    void queue(const std::string &bytes) { out += bytes; }
    // Writes what the socket takes, reads what is there; false once the socket failed.
    bool pump();
    bool flushed() const { return out.empty(); }

    int count_pings() const;
    int count_data() const;
    std::vector<BcFrame> data_frames() const;
};

// A non-blocking listener.
struct BcListener {
    int fd = -1;
    BcListener() = default;
    BcListener(const BcListener &) = delete;
    BcListener &operator=(const BcListener &) = delete;
    ~BcListener();
    bool listen_unix(const std::string &path);
    bool listen_tcp(uint16_t *port);  // 127.0.0.1, a free port
    int accept();                     // a non-blocking descriptor, or -1 when none is waiting
    void close();
};

// A fresh directory under /tmp, removed with its files by the destructor.
struct BcTempDir {
    std::string path;
    BcTempDir();
    ~BcTempDir();
    BcTempDir(const BcTempDir &) = delete;
    BcTempDir &operator=(const BcTempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};
