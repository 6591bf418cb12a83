// The setup service when unfinished messages of its peers fill the memory it keeps for input:
// logged-in browsers and unix-socket peers that each announce a message of 15 MiB and send 14 MiB
// of it, while a logged-in browser and a unix-socket client keep calling and calls relayed to the
// sibling "core" keep being answered.
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "bnry_client.h"
#include "test_keystead.h"

namespace {

const size_t kMiB = 1024 * 1024;
const size_t kAnnounced = 15 * kMiB;
// A key that masks the streamed bytes ('A') into ASCII: the text stays valid UTF-8.
const uint32_t kAsciiKey = 0x11223344u;
const size_t kSent = 14 * kMiB;

}  // namespace

TEST(KsBudget, LargestUnfinishedMessagesGiveWayNotSmallCallersNorTheSiblingLink) {
    gw_asan_no_quarantine();
    KsTree k;
    KsOptions o;
    o.api_log = false;
    k.prepare(o);
    ASSERT_TRUE(k.start()) << gw_read(k.ks_path("stdout.txt")) << k.log();
    pid_t pid = k.ks->pid;
    GwClient browser, local;
    ASSERT_TRUE(k.ws(&browser, k.hash));
    ASSERT_TRUE(k.unix_client(&local));
    int next = 0;
    // One round of small calls: a local and a relayed one of the browser, a local one on the
    // unix socket. Empty, or what went wrong.
    auto small_calls = [&]() -> std::string {
        std::string id = std::to_string(next++);
        KsJson v(ks_call(browser, "v" + id, "version"));
        if (v.num("result/number") != 3079) return "browser's version " + id + (browser.closed ? ": closed" : "");
        KsJson r(ks_call(browser, "r" + id, "var_list"));
        if (r.str("result/called") != "list")
            return "relayed var_list " + id + ": " +
                (r.ok()               ? r.text("error")
                     : browser.closed ? "closed"
                                      : "no answer");
        KsJson u(ks_call(local, "u" + id, "version"));
        if (u.num("result/number") != 3079) return "unix client's version " + id + (local.closed ? ": closed" : "");
        return "";
    };
    ASSERT_EQ(small_calls(), "");
    long base = gw_rss_anon_kb(pid), peak = base;
    ASSERT_GT(base, 0);

    // Each round, six messages that together need more than the 64 MiB the service keeps for all
    // unfinished input: half on the WebSocket with the cookie, half on the unix socket.
    int gave_way = 0;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<RawStream> holders(6);
        for (size_t i = 0; i < holders.size(); i++) {
            holders[i].total = kSent;
            if (i % 2 == 0) {
                GwClient ws;
                ASSERT_TRUE(k.ws(&ws, k.hash));
                ASSERT_TRUE(ws.peer.buf.empty());
                holders[i].fd.reset(ws.peer.fd.release());
                ASSERT_TRUE(raw_write_all(holders[i].fd.fd, ws_frame_head(1, kAnnounced, true, true, kAsciiKey)));
            } else {
                holders[i].fd.reset(raw_unix_connect(k.t.root + "/kstd.us"));
                ASSERT_TRUE(holders[i].fd);
                ASSERT_TRUE(raw_write_all(holders[i].fd.fd, bc_header((uint32_t)kAnnounced)));
            }
        }
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            raw_stream_all(holders, 180000);
            sent = true;
        });
        // The small callers call all along, and on until what the sockets still buffered has
        // reached the service: then at most four messages of 14 MiB fit, the others gave way.
        std::string failure;
        int held = (int)holders.size();
        int64_t done = 0;  // when the holders had sent everything
        for (;;) {
            failure = small_calls();
            peak = std::max(peak, gw_rss_anon_kb(pid));
            if (!failure.empty()) break;
            if (!sent) continue;  // the sender ends by its own deadline
            int64_t now = bc_now_ms();
            if (!done) done = now;
            held = 0;
            for (RawStream &h : holders) held += !h.ended && gw_still_open(h.fd.fd);
            if ((held <= 4 && now >= done + 500) || now > done + 60000) break;
        }
        sender.join();
        ASSERT_EQ(failure, "") << k.count_log("service disconnected: core") << " losses of the link to core";
        for (const RawStream &h : holders) EXPECT_TRUE(h.ended || h.sent == kSent) << "sent " << h.sent;
        EXPECT_LE(held, 4);
        gave_way += (int)holders.size() - held;
    }
    printf("resident: %ld KiB at rest, %ld KiB at most; %d of 12 messages gave way\n", base, peak, gave_way);
    EXPECT_GE(gave_way, 4);
    EXPECT_LE(peak, base + 112 * 1024);
    EXPECT_EQ(k.count_log("service disconnected: core"), 0);
    EXPECT_FALSE(browser.closed);
    EXPECT_FALSE(local.closed);
    EXPECT_EQ(small_calls(), "");
    EXPECT_TRUE(k.t.alive(k.ks));
}
