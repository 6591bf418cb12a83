// Small utilities: stop signals, CPU affinity, pointer vector, bounded strings, byte order.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cpu.h"
#include "hton.h"
#include "sigterm.h"
#include "strl.h"
#include "vector.h"

namespace {

// ---------------------------------------------------------------- stop signals (forked children)

class SigtermTest : public ::testing::TestWithParam<int> {};

TEST_P(SigtermTest, SignalSetsTheStopFlagForGood) {
    const int sig = GetParam();
    EXPECT_EXIT(
        {
            int ok = sigterm() == 0 && sigterm() == 0;  // armed, nothing arrived yet
            ok = ok && raise(sig) == 0;
            ok = ok && sigterm() == 1 && sigterm() == 1;
            ok = ok && raise(SIGTERM) == 0 && raise(SIGINT) == 0 && sigterm() == 1;  // stays 1
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(StopSignals, SigtermTest, ::testing::Values(SIGINT, SIGQUIT, SIGTERM));

TEST(Sigterm, BeforeArmingTheDefaultActionApplies) {
    EXPECT_EXIT(raise(SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(Sigterm, HandlerRestartsSystemCallsAndIgnoresOtherSignals) {
    EXPECT_EXIT(
        {
            sigterm();
            int ok = 1;
            for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
                struct sigaction sa;
                ok = ok && sigaction(sig, nullptr, &sa) == 0;
                ok = ok && sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
                ok = ok && (sa.sa_flags & SA_RESTART) != 0 && (sa.sa_flags & SA_RESETHAND) == 0;
            }
            struct sigaction hup;
            ok = ok && sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_DFL;
            // A later arming call installs nothing new and loses no signal.
            raise(SIGQUIT);
            ok = ok && sigterm() == 1;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A blocking read interrupted by the stop signal resumes (SA_RESTART), and the flag is set.
TEST(Sigterm, InterruptedReadIsRestarted) {
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0) _exit(2);
            sigterm();
            pid_t parent = getpid();
            pid_t kid = fork();
            if (kid == 0) {
                usleep(50 * 1000);
                kill(parent, SIGTERM);
                usleep(50 * 1000);
                if (write(fds[1], "x", 1) != 1) _exit(1);
                _exit(0);
            }
            char c = 0;
            ssize_t n = read(fds[0], &c, 1);
            _exit(n == 1 && c == 'x' && sigterm() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- CPU affinity

TEST(Cpu, Count) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_GE(cpu_count(), 1);
    if (n >= 1) {
        EXPECT_EQ(n, cpu_count());
    }
}

TEST(Cpu, RefusedCoresChangeNothing) {
    cpu_set_t before, after;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(before), &before));
    EXPECT_EQ(0, cpu_set(0, -1));
    EXPECT_EQ(0, cpu_set(0, INT32_MIN));
    EXPECT_EQ(22, cpu_set(0, cpu_count()));
    EXPECT_EQ(22, cpu_set(0, 1 << 20));
    EXPECT_EQ(22, cpu_set(0, INT32_MAX));
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(after), &after));
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(Cpu, PinsTheCallingThread) {
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
    int core = -1;
    for (int i = 0; i < cpu_count(); i++) {
        if (CPU_ISSET(i, &allowed)) {
            core = i;
            break;
        }
    }
    if (core < 0) GTEST_SKIP() << "no usable core below the online count";
    // In a child, so the test process keeps its affinity.
    EXPECT_EXIT(
        {
            int ok = cpu_set(0, core) == 0;
            cpu_set_t now;
            ok = ok && sched_getaffinity(0, sizeof(now), &now) == 0;
            ok = ok && CPU_COUNT(&now) == 1 && CPU_ISSET(core, &now);
            ok = ok && cpu_set(pthread_self(), core) == 0;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- pointer vector

char items[16];
void *P(int i) { return &items[i]; }

std::vector<void *> contents(const ptr_vector *v) {
    std::vector<void *> out;
    for (int32_t i = 0; i < v->count; i++) out.push_back(v->items[i]);
    return out;
}

struct VectorDeleter {
    void operator()(ptr_vector *v) const { vector_free(v); }
};
using vector_ptr = std::unique_ptr<ptr_vector, VectorDeleter>;

TEST(Vector, GrowthByAddAndAppend) {
    struct Case {
        const char *what;
        int (*grow)(ptr_vector *, void *);
        std::vector<int32_t> capacities;
    } cases[] = {
        {"add doubles", vector_add, {1, 2, 4, 4, 8, 8, 8, 8, 16}},
        {"append adds a slot", vector_append, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vector_ptr v(vector_init(0));
        ASSERT_NE(nullptr, v);
        EXPECT_EQ(0, v->capacity);
        EXPECT_EQ(nullptr, v->items);
        for (size_t i = 0; i < c.capacities.size(); i++) {
            ASSERT_EQ(0, c.grow(v.get(), P(static_cast<int>(i))));
            EXPECT_EQ(c.capacities[i], v->capacity) << "after element " << i;
            EXPECT_EQ(static_cast<int32_t>(i + 1), v->count);
        }
        for (int32_t i = 0; i < v->count; i++) EXPECT_EQ(P(i), vector_get(v.get(), i));
    }
}

TEST(Vector, InitClearAndResize) {
    vector_ptr v(vector_init(5));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(5, v->capacity);
    EXPECT_EQ(0, v->count);
    for (int i = 0; i < 3; i++) vector_add(v.get(), P(i));
    EXPECT_EQ(5, v->capacity);

    EXPECT_EQ(0, vector_resize(v.get(), 10));
    EXPECT_EQ(10, v->capacity);
    EXPECT_EQ(0, vector_resize(v.get(), 1));  // never below the count
    EXPECT_EQ(3, v->capacity);
    EXPECT_EQ((std::vector<void *>{P(0), P(1), P(2)}), contents(v.get()));

    vector_clear(v.get());
    EXPECT_EQ(0, v->count);
    EXPECT_EQ(3, v->capacity);
    EXPECT_EQ(nullptr, vector_get(v.get(), 0));
    EXPECT_EQ(0, vector_resize(v.get(), 0));  // at least one slot
    EXPECT_EQ(1, v->capacity);

    vector_ptr neg(vector_init(-4));
    ASSERT_NE(nullptr, neg);
    EXPECT_EQ(0, neg->capacity);
    EXPECT_EQ(nullptr, vector_init(INT32_MAX));  // cannot be allocated: refused, no crash
}

TEST(Vector, Insert) {
    struct Case {
        const char *what;
        int32_t index;
        int result;
        std::vector<void *> expect;
        int32_t capacity;
    } cases[] = {
        {"front of a full vector", 0, 0, {P(9), P(0), P(1)}, 4},
        {"middle", 1, 0, {P(0), P(9), P(1)}, 4},
        {"at the count appends", 2, 0, {P(0), P(1), P(9)}, 4},
        {"above the count", 3, -1, {P(0), P(1)}, 2},
        {"negative", -1, -1, {P(0), P(1)}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vector_ptr v(vector_init(2));
        vector_add(v.get(), P(0));
        vector_add(v.get(), P(1));
        EXPECT_EQ(c.result, vector_insert(v.get(), c.index, P(9)));
        EXPECT_EQ(c.expect, contents(v.get()));
        EXPECT_EQ(c.capacity, v->capacity);
    }
}

TEST(Vector, DeleteShrinksAtAQuarter) {
    vector_ptr v(vector_init(8));
    for (int i = 0; i < 3; i++) vector_add(v.get(), P(i));
    vector_delete(v.get(), 0);  // 2 == 8 / 4: halves
    EXPECT_EQ((std::vector<void *>{P(1), P(2)}), contents(v.get()));
    EXPECT_EQ(4, v->capacity);
    EXPECT_EQ(nullptr, v->items[2]);  // the freed slot is cleared
    vector_delete(v.get(), 5);
    vector_delete(v.get(), -1);
    vector_delete(v.get(), 2);
    EXPECT_EQ(2, v->count);
    vector_delete(v.get(), 1);  // 1 == 4 / 4: halves
    EXPECT_EQ(2, v->capacity);
    vector_delete(v.get(), 0);  // the last element: never shrinks to nothing
    EXPECT_EQ(0, v->count);
    EXPECT_EQ(2, v->capacity);
    EXPECT_EQ(nullptr, vector_get(v.get(), 0));

    // Deleting from a vector made large never drops below the count.
    vector_ptr big(vector_init(64));
    for (int i = 0; i < 16; i++) vector_add(big.get(), P(i % 16));
    for (int i = 0; i < 15; i++) {
        vector_delete(big.get(), 0);
        EXPECT_GE(big->capacity, big->count);
    }
    EXPECT_EQ(1, big->count);
    EXPECT_EQ(P(15), vector_get(big.get(), 0));
}

TEST(Vector, GetSetSortEnum) {
    vector_ptr v(vector_init(0));
    for (int i : {3, 1, 2, 0}) vector_add(v.get(), P(i));
    EXPECT_EQ(nullptr, vector_get(v.get(), -1));
    EXPECT_EQ(nullptr, vector_get(v.get(), 4));
    vector_set(v.get(), 4, P(9));
    vector_set(v.get(), -1, P(9));
    EXPECT_EQ((std::vector<void *>{P(3), P(1), P(2), P(0)}), contents(v.get()));
    vector_set(v.get(), 3, P(5));
    EXPECT_EQ(P(5), vector_get(v.get(), 3));

    vector_sort(v.get(), [](const void *a, const void *b) {
        const char *x = *static_cast<char *const *>(a);
        const char *y = *static_cast<char *const *>(b);
        return x < y ? -1 : x > y ? 1 : 0;
    });
    EXPECT_EQ((std::vector<void *>{P(1), P(2), P(3), P(5)}), contents(v.get()));

    static std::vector<int32_t> seen;
    seen.clear();
    auto stop_at_third = [](int32_t index, void *item) {
        seen.push_back(index);
        return item == P(3) ? 7 : 0;
    };
    EXPECT_EQ(7, vector_enum(v.get(), stop_at_third));
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), seen);
    EXPECT_EQ(0, vector_enum(v.get(), [](int32_t, void *) { return 0; }));

    vector_ptr empty(vector_init(0));
    vector_sort(empty.get(), nullptr);
    EXPECT_EQ(0, vector_enum(empty.get(), stop_at_third));
}

TEST(Vector, ZeroedRecordsAndNullAreHarmless) {
    ptr_vector embedded;
    memset(&embedded, 0, sizeof(embedded));
    EXPECT_EQ(nullptr, vector_get(&embedded, 0));
    EXPECT_EQ(0, vector_insert(&embedded, 0, P(1)));
    EXPECT_EQ(0, vector_add(&embedded, P(2)));
    EXPECT_EQ((std::vector<void *>{P(1), P(2)}), contents(&embedded));
    vector_release(&embedded);
    EXPECT_EQ(0, embedded.capacity);
    EXPECT_EQ(0, embedded.count);
    EXPECT_EQ(nullptr, embedded.items);
    vector_release(&embedded);                     // a second release is harmless
    EXPECT_EQ(0, vector_append(&embedded, P(3)));  // and the record is reusable
    vector_release(&embedded);

    EXPECT_EQ(-1, vector_add(nullptr, P(0)));
    EXPECT_EQ(-1, vector_append(nullptr, P(0)));
    EXPECT_EQ(-1, vector_insert(nullptr, 0, P(0)));
    EXPECT_EQ(-1, vector_resize(nullptr, 4));
    EXPECT_EQ(nullptr, vector_get(nullptr, 0));
    EXPECT_EQ(0, vector_enum(nullptr, [](int32_t, void *) { return 1; }));
    vector_set(nullptr, 0, P(0));
    vector_delete(nullptr, 0);
    vector_clear(nullptr);
    vector_sort(nullptr, nullptr);
    vector_release(nullptr);
    vector_free(nullptr);
}

// ---------------------------------------------------------------- bounded strings

TEST(Strl, Copy) {
    struct Case {
        const char *src;
        size_t size;
        const char *expect;
        size_t result;
    } cases[] = {
        {"hello", 4, "hel", 5}, {"hello", 6, "hello", 5}, {"hello", 5, "hell", 5},
        {"hello", 1, "", 5},    {"", 4, "", 0},           {"hello", 100, "hello", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.size));
        char buf[128];
        memset(buf, 'z', sizeof(buf));
        EXPECT_EQ(c.result, strlcpy(buf, c.src, c.size));
        EXPECT_STREQ(c.expect, buf);
        EXPECT_EQ('z', buf[c.size]);  // nothing written past size
    }
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(5u, strlcpy(untouched, "hello", 0));
    EXPECT_EQ('a', untouched[0]);
}

TEST(Strl, Append) {
    struct Case {
        const char *dst;  // NULL: size bytes without a NUL
        const char *src;
        size_t size;
        const char *expect;
        size_t result;
    } cases[] = {
        {"hello", "world", 8, "hellowo", 10},
        {"hello", "world", 11, "helloworld", 10},
        {"hello", "world", 100, "helloworld", 10},
        {"hello", "world", 6, "hello", 10},
        {"", "world", 3, "wo", 5},
        {"abc", "", 4, "abc", 3},
        {nullptr, "world", 4, nullptr, 9},
        {nullptr, "xy", 0, nullptr, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dst ? c.dst : "(no NUL)") + " + " + c.src);
        char buf[128];
        memset(buf, 'z', sizeof(buf));
        if (c.dst) memcpy(buf, c.dst, strlen(c.dst) + 1);
        EXPECT_EQ(c.result, strlcat(buf, c.src, c.size));
        if (c.expect) {
            EXPECT_STREQ(c.expect, buf);
        } else {
            EXPECT_EQ(std::string(c.size, 'z'), std::string(buf, c.size));  // nothing written
        }
        if (c.dst) {
            EXPECT_EQ('z', buf[c.size]);  // nothing written past size
        }
    }
}

// ---------------------------------------------------------------- byte order

std::vector<unsigned char> bytes_of(const unsigned char *p, size_t n) { return {p, p + n}; }

TEST(Hton, BufferForms) {
    unsigned char raw[17];
    unsigned char *buf = raw + 1;  // deliberately unaligned
    struct Case {
        const char *what;
        void (*store)(unsigned char *);
        std::vector<unsigned char> expect;
    } cases[] = {
        {"htonsb", [](unsigned char *b) { htonsb(b, 0x1234); }, {0x12, 0x34}},
        {"htonlb 1", [](unsigned char *b) { htonlb(b, 1); }, {0, 0, 0, 1}},
        {"htonlb", [](unsigned char *b) { htonlb(b, 0xA1B2C3D4u); }, {0xA1, 0xB2, 0xC3, 0xD4}},
        {"htonllb", [](unsigned char *b) { htonllb(b, 0x0102030405060708ull); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"htonfb 1.0", [](unsigned char *b) { htonfb(b, 1.0); }, {0x3F, 0x80, 0, 0}},
        {"htonfb -2.5", [](unsigned char *b) { htonfb(b, -2.5); }, {0xC0, 0x20, 0, 0}},
        {"htondb 1.0", [](unsigned char *b) { htondb(b, 1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"htondb -0.0", [](unsigned char *b) { htondb(b, -0.0); }, {0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memset(raw, 0xEE, sizeof(raw));
        c.store(buf);
        EXPECT_EQ(c.expect, bytes_of(buf, c.expect.size()));
        EXPECT_EQ(0xEE, buf[c.expect.size()]);
        EXPECT_EQ(0xEE, raw[0]);
    }

    const unsigned char one64[] = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(1u, ntohllb(one64 + 1));
    const unsigned char word[] = {0xFF, 0x80, 0x01, 0xFE, 0x7F};
    EXPECT_EQ(0x8001u, ntohsb(word + 1));
    EXPECT_EQ(0x8001FE7Fu, ntohlb(word + 1));
    const unsigned char f[] = {0xFF, 0x3F, 0x80, 0, 0};
    EXPECT_EQ(1.0f, ntohfb(f + 1));
    const unsigned char d[] = {0xFF, 0xC0, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};
    EXPECT_EQ(-3.141592653589793, ntohdb(d + 1));
}

TEST(Hton, RoundTrips) {
    unsigned char buf[8];
    for (uint64_t v : {0ull, 1ull, 0x8000000000000000ull, 0x0123456789ABCDEFull, ~0ull}) {
        htonllb(buf, v);
        EXPECT_EQ(v, ntohllb(buf));
        htonlb(buf, static_cast<uint32_t>(v));
        EXPECT_EQ(static_cast<uint32_t>(v), ntohlb(buf));
        htonsb(buf, static_cast<uint16_t>(v));
        EXPECT_EQ(static_cast<uint16_t>(v), ntohsb(buf));
        EXPECT_EQ(v, ntohll(htonll(v)));
    }
    EXPECT_EQ(0x0807060504030201ull, htonll(0x0102030405060708ull));
    for (double v : {0.0, 1.0, -1.5e300, 3.141592653589793, 5e-324}) {
        htondb(buf, v);
        EXPECT_EQ(v, ntohdb(buf));
        EXPECT_EQ(v, ntohd(htond(v)));
    }
    for (float v : {0.0f, 1.0f, -2.5f, 3.4e38f, 1e-45f}) {
        htonfb(buf, v);
        EXPECT_EQ(v, ntohfb(buf));
        EXPECT_EQ(v, ntohf(htonf(v)));
    }
}

// Ordinary numbers whose reversed bytes are signalling NaNs keep their exact bit patterns: the
// network-order forms are integers, never loaded into a floating-point register.
TEST(Hton, ReversedPatternsStayIntact) {
    uint32_t fbits = 0x0100807Fu;  // a normal float; reversed: 0x7F800001, a signalling NaN
    float f;
    memcpy(&f, &fbits, 4);
    EXPECT_EQ(0x7F800001u, htonf(f));
    float back = ntohf(htonf(f));
    uint32_t back_bits;
    memcpy(&back_bits, &back, 4);
    EXPECT_EQ(fbits, back_bits);

    uint64_t dbits = 0x010000000000F07Full;  // reversed: 0x7FF0000000000001, a signalling NaN
    double d;
    memcpy(&d, &dbits, 8);
    EXPECT_EQ(0x7FF0000000000001ull, htond(d));
    double dback = ntohd(htond(d));
    uint64_t dback_bits;
    memcpy(&dback_bits, &dback, 8);
    EXPECT_EQ(dbits, dback_bits);

    // Byte values of the value forms agree with the buffer forms.
    unsigned char buf[8];
    htondb(buf, 1.0);
    uint64_t wire;
    memcpy(&wire, buf, 8);
    EXPECT_EQ(wire, htond(1.0));
    htonfb(buf, 1.0);
    uint32_t wire32;
    memcpy(&wire32, buf, 4);
    EXPECT_EQ(wire32, htonf(1.0f));
}

}  // namespace
