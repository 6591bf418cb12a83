// The setup service against peers that never log in and try to make it hold memory: HTTP header
// blocks without an end and WebSocket frames that announce 15 MiB, sent without the cookie while
// a logged-in browser keeps working. Resident memory is read from /proc: its anonymous part (the
// heap), which pages of mapped files dropped and read again under memory pressure do not move.
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "test_keystead.h"

namespace {

const size_t kMiB = 1024 * 1024;
const size_t kAnnounced = 15 * kMiB;
// A key that masks the streamed bytes ('A') into ASCII: the text stays valid UTF-8.
const uint32_t kAsciiKey = 0x11223344u;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Sends to every flood until each is done; the largest resident size of pid seen meanwhile, in
// KiB.
long pump(std::vector<RawStream> &floods, pid_t pid, int timeout_ms) {
    long peak = 0;
    int64_t next_sample = 0;
    raw_stream_all(floods, timeout_ms, [&] {
        if (now_ms() < next_sample) return;
        peak = std::max(peak, gw_rss_anon_kb(pid));
        next_sample = now_ms() + 20;
    });
    return peak;
}

// Waits until the resident size of pid is at most limit KiB; the last value read.
long settle(pid_t pid, long limit, int timeout_ms) {
    long rss = gw_rss_anon_kb(pid);
    gw_wait_for([&] { return (rss = gw_rss_anon_kb(pid)) <= limit; }, timeout_ms);
    return rss;
}

// Frames still held: their connection is open (what the service sent first, a close frame, is
// read: its end waits behind it).
int held_frames(std::vector<RawStream> &floods) {
    int held = 0;
    for (size_t i = 1; i < floods.size(); i += 2)
        held += !floods[i].ended && !raw_drain(floods[i].fd.fd, floods[i].got);
    return held;
}

}  // namespace

TEST(KsMemory, PeersWithoutTheCookieCannotMakeTheServiceHoldMemory) {
    gw_asan_no_quarantine();
    KsTree k;
    KsOptions o;
    o.api_log = false;
    k.prepare(o);
    ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
    pid_t pid = k.ks->pid;
    GwClient browser;
    ASSERT_TRUE(k.ws(&browser, k.hash));
    ASSERT_EQ(KsJson(ks_call(browser, "v0", "version")).num("result/number"), 3079);
    long base = gw_rss_anon_kb(pid);
    ASSERT_GT(base, 0);

    // Eight header blocks that never end, eight frames of 15 MiB that never complete: together
    // far beyond what the service buffers for all its peers (64 MiB).
    std::vector<RawStream> floods(16);
    for (size_t i = 0; i < floods.size(); i++) {
        RawStream &f = floods[i];
        f.total = kAnnounced;
        if (i % 2 == 0) {
            f.fd.reset(raw_tcp_connect(k.port));
            ASSERT_TRUE(f.fd);
            ASSERT_TRUE(raw_write_all(f.fd.fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: "));
        } else {
            GwClient ws;
            ASSERT_TRUE(k.ws(&ws, ""));  // upgraded without the cookie
            ASSERT_TRUE(ws.peer.buf.empty());
            f.fd.reset(ws.peer.fd.release());
            ASSERT_TRUE(raw_write_all(f.fd.fd, ws_frame_head(1, kAnnounced, true, true, kAsciiKey)));
            f.total = kAnnounced - 1;  // one byte short of the frame
        }
    }
    int64_t started = now_ms();
    long peak = pump(floods, pid, 200000);
    for (const RawStream &f : floods)
        ASSERT_TRUE(f.ended || f.sent == f.total) << "sent " << f.sent << " of " << f.total;
    int64_t sent_in = now_ms() - started;
    // What is still in the sockets' buffers (MiBs each) reaches the service now: once it has
    // read it all, at most four frames are held (15 MiB each within 64 MiB) and the others were
    // ended. A loaded machine takes its time; the sizes are watched for a second at least.
    int held = 0;
    int64_t watched = now_ms() + 1000;
    gw_wait_for(
        [&] {
            peak = std::max(peak, gw_rss_anon_kb(pid));
            return (held = held_frames(floods)) <= 4 && now_ms() >= watched;
        },
        60000);
    printf("resident: %ld KiB at rest, %ld KiB at most under 16 peers (sent in %lld ms); %d frames held\n", base, peak,
           (long long)sent_in, held);
    EXPECT_LE(held, 4);
    // Each frame, above the 64 KiB a peer without the cookie may send, was refused at its header
    // and answered with 1009 (message too big) before the end; each header block was refused with
    // 431 and its connection closed (what it sent after the refusal was read and dropped). What
    // the service sent is read to the end, also where the flood's writes had already failed.
    for (size_t i = 0; i < floods.size(); i++) {
        SCOPED_TRACE("flood " + std::to_string(i));
        bool eof = false;
        std::string answer = floods[i].got + raw_read_until_eof(floods[i].fd.fd, 10000, &eof);
        EXPECT_TRUE(eof);
        if (i % 2) {
            EXPECT_EQ(testing::PrintToString(answer.substr(0, 4)),
                      testing::PrintToString(std::string("\x88\x02\x03\xF1", 4)));
        } else {
            EXPECT_EQ(answer.compare(0, 13, "HTTP/1.1 431 "), 0) << answer.substr(0, 64);
        }
    }
    EXPECT_LE(peak, base + 96 * 1024) << "at rest " << base;

    // A logged-in browser is answered while the frames are held: one that comes now, as the
    // first may have been dropped as idle (ten seconds) when a loaded machine made the floods last.
    GwClient during;
    ASSERT_TRUE(k.ws(&during, k.hash));
    EXPECT_EQ(KsJson(ks_call(during, "v1", "version")).num("result/number"), 3079);

    floods.clear();
    long after = settle(pid, base + 16 * 1024, 30000);
    EXPECT_LE(after, base + 16 * 1024) << "at rest " << base << ", at most " << peak;

    // A logged-in client still sends a message of nearly the whole input limit.
    GwClient later;
    ASSERT_TRUE(k.ws(&later, k.hash));
    std::string big = gw_request("big", "version", "{\"pad\":\"" + std::string(kAnnounced, 'p') + "\"}");
    EXPECT_EQ(KsJson(later.call("big", big, 60000)).num("result/number"), 3079);
    after = settle(pid, base + 16 * 1024, 30000);
    EXPECT_LE(after, base + 16 * 1024) << "at rest " << base;
    EXPECT_TRUE(k.t.alive(k.ks));
}
