// Network core helpers that need no socket: addresses, hex dumps, the allowed-address list,
// buffers, log-line format, error names, the parser contract.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "ns.h"
#include "rawsock.h"
#include "timens.h"

namespace {

TEST(NsStrToIp, StrictDottedQuads) {
    struct Case {
        const char *text;
        uint32_t ip;
    } cases[] = {
        {"192.168.1.1", 0xC0A80101u},
        {"01.2.3.4", 0x01020304u},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"localhost", 0x7F000001u},
        {"127.0.0.1", 0x7F000001u},
        {"1.2.3", 0},
        {"1.2.3.4.", 0},
        {".1.2.3", 0},
        {"1..2.3", 0},
        {"256.1.1.1", 0},
        {"1.2.3.a", 0},
        {"1.2.3.4.5", 0},
        {"", 0},
        {" 1.2.3.4", 0},
        {"1.2.3.4 ", 0},
        {"0000000001.2.3.4", 0x01020304u},
        {"99999999999999999999.1.1.1", 0},
        {"LOCALHOST", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(ns_strtoip(c.text), c.ip) << c.text;
    EXPECT_EQ(ns_strtoip(nullptr), 0u);
}

TEST(NsIpToStr, DottedFromHostOrder) {
    // Sixteen bytes hold the longest address, 15 characters, plus the NUL.
    char out[16];
    ns_iptostr_ex(out, 0xC0A8010Au);
    EXPECT_STREQ(out, "192.168.1.10");
    EXPECT_STREQ(ns_iptostr(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_STREQ(ns_iptostr(0), "0.0.0.0");
    EXPECT_EQ(ns_strtoip(ns_iptostr(0x0A000105u)), 0x0A000105u);
}

// The expected values are byte swaps, so they hold on a little-endian host. On a big-endian one
// these conversions change nothing.
TEST(NsByteOrder, Swaps) {
    EXPECT_EQ(ns_ntohl(0x01020304u), 0x04030201u);
    EXPECT_EQ(ns_ntohs(0x0102), 0x0201);
}

TEST(NsHex, DumpsWithAndWithoutSeparator) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x10};
    char out[64];
    ns_hexbuf(out, sizeof out, bytes, 3, ':');
    EXPECT_STREQ(out, "00:AB:10");
    ns_hexbuf(out, sizeof out, bytes, 3, 0);
    EXPECT_STREQ(out, "00AB10");
    ns_hexbuf(out, sizeof out, "AB", -1, 0);  // NUL-terminated text
    EXPECT_STREQ(out, "4142");
    // A length of 0 dumps the text up to its NUL as -1 does, rather than giving an empty result.
    ns_hexbuf(out, sizeof out, "AB", 0, ' ');
    EXPECT_STREQ(out, "41 42");
    // The buffer is filled first so that the check fails unless null data really writes an empty
    // string.
    strcpy(out, "stale");
    ns_hexbuf(out, sizeof out, nullptr, 3, 0);
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(ns_hexstr(bytes, 3, '-'), "00-AB-10");
}

TEST(NsHex, CutDumpEndsInDotsWithinSize) {
    std::vector<unsigned char> data(100, 0x5A);
    // A hundred bytes need 200 characters, or 299 with separators, so each of these sizes forces a
    // cut. The run from 4 to 11 moves the cut through different positions within a byte's digits
    // and separator. Size 4 leaves room for just the dots and the NUL.
    for (size_t size : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 64u}) {
        for (char sep : {'\0', ':'}) {
            // The eight spare '#' bytes behind the stated size reveal an overrun without touching
            // foreign memory.
            std::vector<char> out(size + 8, '#');
            ns_hexbuf(out.data(), size, data.data(), (ptrdiff_t)data.size(), sep);
            std::string s(out.data());
            EXPECT_LT(s.size(), size) << size << " sep " << (int)sep;
            ASSERT_GE(s.size(), 3u);
            EXPECT_EQ(s.substr(s.size() - 3), "...") << s;
            EXPECT_EQ(out[size], '#');  // nothing written past the size
            // The dots replace a separator instead of following it. When the result is the dots
            // alone there is no character before them to look at.
            if (sep && s.size() > 3) {
                EXPECT_NE(s[s.size() - 4], ':') << s;
            }
        }
    }
    // A 1024-byte result buffer holds 341 bytes with separators before it must cut.
    std::vector<unsigned char> big(341, 1);
    // 341 bytes take 341 * 3 - 1 = 1022 characters and the NUL makes 1023, which fits. One more
    // byte would need 1026 in all.
    EXPECT_EQ(strlen(ns_hexstr(big.data(), 341, ' ')), 341u * 3 - 1);
    big.push_back(1);
    std::string cut = ns_hexstr(big.data(), 342, ' ');
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
    EXPECT_LE(cut.size(), 1023u);
}

TEST(NsAllowedIp, ListRules) {
    struct Case {
        const char *list;
        const char *ip;
        int allowed;
    } cases[] = {
        {nullptr, "10.0.0.1", 1},
        {"", "10.0.0.1", 1},
        {"*", "10.0.0.1", 1},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1,192.168.1", "192.168.1.5", 1},
        {"127.0.0.1,192.168.1", "192.168.10.5", 0},  // whole octets only
        {"192.168.1.", "192.168.1.77", 1},
        {"127.0.0.1", "127.0.0.10", 0},
        {"127.0.0.1", "127.0.0.1", 1},
        {"10.0.0.*", "10.0.0.7", 1},
        {"10.0.0.*", "10.0.1.7", 0},
        {"10.0.?.7", "10.0.3.7", 1},
        {"localhost", "127.0.0.1", 1},
        {"localhost", "127.0.0.2", 0},
        {"10.0.0.1, 192.168.1.5", "192.168.1.5", 0},  // the item begins with a space
        {"10.0.0.1,,192.168.1.5", "192.168.1.5", 1},
        {",", "192.168.1.5", 0},
        {"1", "1.2.3.4", 1},
        {"1", "12.2.3.4", 0},
        {"192.168.1.50", "192.168.1.5", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ns_is_allowed_ip(c.list, c.ip), c.allowed)
            << (c.list ? c.list : "(null)") << " / " << (c.ip ? c.ip : "(null)");
}

TEST(NsBuffer, WalkShiftTrimWrite) {
    ns_buffer b = {};
    EXPECT_EQ(ns_write_buffer(&b, "hello", -1), 0);
    EXPECT_EQ(b.len, 5u);
    EXPECT_EQ(b.size, 5u);  // grows to exactly what it holds
    EXPECT_EQ(ns_write_buffer(&b, " world", 6), 0);
    EXPECT_EQ(b.size, 11u);
    // The string comparison needs a NUL after the 11 bytes, though size counts 11, so the
    // terminator lies outside both len and size.
    EXPECT_STREQ(b.data, "hello world");
    EXPECT_EQ(ns_write_buffer(&b, nullptr, 5), 0);  // absent data: nothing
    EXPECT_EQ(b.len, 11u);

    ns_walk_buffer(&b, 6);
    EXPECT_EQ(b.pos, 6u);
    // Walking only marks "hello " as consumed. The shift drops those 6 bytes, leaving 11 - 6 = 5
    // at the front, and sets pos back to 0.
    ns_shift_buffer(&b);
    EXPECT_EQ(b.pos, 0u);
    EXPECT_EQ(b.len, 5u);
    EXPECT_EQ(std::string(b.data, b.len), "world");
    // Trimming takes bytes off the tail, and asking for more than is held empties the buffer.
    ns_trim_buffer(&b, 2);
    EXPECT_EQ(std::string(b.data, b.len), "wor");
    ns_trim_buffer(&b, 100);
    EXPECT_EQ(b.len, 0u);

    ns_write_buffer(&b, "abc", 3);
    ns_walk_buffer(&b, 100);  // past the end: empties
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.pos, 0u);

    ns_free_buffer(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    ns_free_buffer(&b);  // a second free is harmless
}

TEST(NsBuffer, AppendsBehindPendingDataGrowGeometrically) {
    ns_buffer b = {};
    int growths = 0;
    size_t last = 0;
    // Growing to the exact length each time would count 100000 growths here, while doubling needs
    // about 17. The limit of 60 leaves room for smaller factors, down to roughly 1.25.
    for (int i = 0; i < 100000; i++) {
        ASSERT_EQ(ns_write_buffer(&b, "x", 1), 0);
        if (b.size != last) growths++, last = b.size;
    }
    EXPECT_EQ(b.len, 100000u);
    EXPECT_LT(growths, 60) << "each append must not reallocate the whole pending output";
    ns_free_buffer(&b);
}

TEST(NsErrors, RegisteredNames) {
    ns_init_errors();
    struct Case {
        int code;
        const char *name;
    } cases[] = {
        {2300, "NS_ERROR_OVERFLOW"},
        {2301, "NS_ERROR_PARSER"},
        {2302, "NS_ERROR_WRITE"},
        {2303, "NS_ERROR_READ"},
        {2304, "NS_ERROR_UNIX_PATH"},
        {2305, "NS_ERROR_DNS_TIMEOUT"},
        {2306, "NS_ERROR_DNS_RESOLVE"},
        {2307, "NS_ERROR_CONNECT_TIMEOUT"},
        {2308, "NS_ERROR_REQUEST_TIMEOUT"},
        {2309, "NS_ERROR_BUSY"},
        {2310, "NS_ERROR_ICMP_RESPONSE"},
        {2311, "NS_ERROR_CONNECTION_CLOSED"},
        {2312, "NS_ERROR_INACTIVITY_TIMEOUT"},
        {2320, "NS_ERROR_SSL_INIT_CERT_FILE"},
        {2321, "NS_ERROR_SSL_INIT_KEY_FILE"},
        {2322, "NS_ERROR_SSL_INIT_CHAIN_FILE"},
        {2323, "NS_ERROR_SSL_INIT"},
        {2324, "NS_ERROR_SSL_HANDSHAKE"},
        {2325, "NS_ERROR_SSL_READ"},
        {2326, "NS_ERROR_SSL_WRITE"},
        {2327, "NS_ERROR_SSL_HANDSHAKE_TIMEOUT"},
    };
    for (const auto &c : cases) EXPECT_STREQ(errstr(c.code), c.name) << c.code;
    // The unused codes between the two groups must stay unregistered; errexst reports that with
    // null.
    for (int code = 2313; code <= 2319; code++) EXPECT_EQ(errexst(code), nullptr) << code;
    ns_init_errors();  // the same names again are accepted
    EXPECT_STREQ(errstr(2300), "NS_ERROR_OVERFLOW");
}

std::vector<std::string> g_lines;
void grab(const char *line) { g_lines.push_back(line); }

TEST(NsLog, LineFormatAndTags) {
    g_lines.clear();
    ns_on_log = nullptr;
    ns_log(nullptr, "nothing %d", 1);  // no hook: nothing
    EXPECT_TRUE(g_lines.empty());
    ns_on_log = grab;

    ns_connection c = {};
    c.id = 42;
    // Kind is a set of bits, so the order of the tests decides the tag: ICMP and DNS win over TLS,
    // DNS wins over UDP, and TLS replaces the TCP tag. A client bit does not alter it.
    struct Case {
        uint8_t kind, state;
        const char *tag;
    } cases[] = {
        {NS_KIND_ICMP, NS_STATE_TLS, "ICMP | "},
        {NS_KIND_DNS | NS_KIND_UDP, NS_STATE_TLS, " DNS | "},
        {NS_KIND_TCP, NS_STATE_TLS, " SSL | "},
        {NS_KIND_UDP, 0, " UDP | "},
        {NS_KIND_TCP | NS_KIND_CLIENT, 0, " TCP | "},
        {NS_KIND_UNIX, 0, "UNIX | "},
        {NS_KIND_SERIAL, 0, " SER | "},
        {0, 0, ""},
    };
    for (const auto &cs : cases) {
        g_lines.clear();
        c.kind = cs.kind;
        c.state = cs.state;
        ns_log(&c, "msg %u", 7u);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0], std::string("[000000042] ") + cs.tag + "msg 7");
    }
    g_lines.clear();
    ns_log(nullptr, "hello");
    ns_log(nullptr, nullptr);
    // Two calls leave one line, because a null format logs nothing.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0], "[---------] hello");

    g_lines.clear();
    std::string longtext(600, 'x');
    ns_log(&c, "%s", longtext.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    // The limit covers the whole line: the id prefix takes 12 characters, which leaves 243 of the
    // 600.
    EXPECT_EQ(g_lines[0].size(), 255u);
    // The hook is global, so it is cleared to keep later tests from logging into g_lines.
    ns_on_log = nullptr;
}

TEST(NsRps, CountsCallsPerSecond) {
    uint32_t first = ns_rps(nullptr);
    EXPECT_GE(first, 1u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(ns_rps(nullptr), first);  // the report stays until a second passed
}

TEST(NsClock, MonotonicMillisecondsAndMicroseconds) {
    uint64_t ms = ns_clock(), us = ns_clock_us();
    // The milliseconds are read first, so the later microsecond reading may only be ahead; the
    // extra 1 absorbs rounding.
    EXPECT_LE(ms, us / 1000 + 1);
    EXPECT_GE(ns_clock(), ms);
}

// The time namespace of the tests' fresh boots: there the clock of the timers reads the seconds
// asked for (and what passed since), and no monotonic clock reads below 0.
TEST(NsClock, ReadsAsAtAFreshBootInTheTestsTimeNamespace) {
    const int64_t reads_s = 2;
    timespec raw, mono;
    clock_gettime(CLOCK_MONOTONIC_RAW, &raw);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    if (raw.tv_sec < reads_s + 5 || mono.tv_sec < reads_s + 5) GTEST_SKIP() << "the machine itself was booted just now";
    // Where CLOCK_MONOTONIC lags by more than reads_s allows, the raw clock reads that much more.
    int64_t lag_us = ((int64_t)raw.tv_sec - mono.tv_sec) * 1000000 + (raw.tv_nsec - mono.tv_nsec) / 1000;
    // One offset moves both clocks, so a lagging CLOCK_MONOTONIC could fall below 0. With a lag of
    // 3 s, a raw reading of 2 s would put it at -1 s; the excess is 3 + 1 - 2 = 2 s, so raw may
    // read 4 s and the other 1 s.
    int64_t excess_us = std::max<int64_t>(0, lag_us + 1000000 - reads_s * 1000000);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Taken before the fork, so that elapsed covers the child's whole life and bounds what its
    // clock can have gained.
    uint64_t before = ns_clock_us();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string why = timens_fresh_boot(reads_s);
        if (!why.empty()) {
            (void)!write(fds[1], why.data(), why.size());
            // _exit skips the exit handlers and buffered output that the child inherited from the
            // test program.
            _exit(0);
        }
        pid_t inner = fork();  // the namespace holds the children made from now on
        if (inner == 0) {
            timespec m;
            clock_gettime(CLOCK_MONOTONIC, &m);
            char line[64];
            int n = snprintf(line, sizeof line, "%llu %lld", (unsigned long long)ns_clock_us(), (long long)m.tv_sec);
            (void)!write(fds[1], line, (size_t)n);
            _exit(0);
        }
        int st = 0;
        _exit(inner > 0 && waitpid(inner, &st, 0) == inner ? 0 : 1);
    }
    // The parent's copy of the writing end must go first, or the read below would not see end of
    // file when the children exit.
    close(fds[1]);
    std::string got = raw_read_until_eof(fds[0], 10000);
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    uint64_t elapsed = ns_clock_us() - before;
    unsigned long long raw_us = 0;
    long long mono_s = -1;
    // A child that could not enter the namespace sends its reason instead of two numbers, and that
    // text becomes the skip message.
    if (sscanf(got.c_str(), "%llu %lld", &raw_us, &mono_s) != 2) GTEST_SKIP() << got;
    EXPECT_GE(raw_us, (uint64_t)reads_s * 1000000);
    // With 0.3 s elapsed and no excess, readings from 2000000 to 2300000 pass.
    EXPECT_LE(raw_us, (uint64_t)reads_s * 1000000 + elapsed + (uint64_t)excess_us);
    EXPECT_GE(mono_s, 0);
}

}  // namespace
