// Crash test of the key/value store: a child process changes and syncs the store in a loop and
// reports every completed sync on a pipe; the parent kills it with SIGKILL, either after a random
// delay or at a chosen write or fsync of the store (before it, in the middle of a write, or right
// after it). After every kill the store must open cleanly and hold exactly the contents of the last
// reported sync or of the one that was under way: nothing reported as synced is ever lost, and an
// interrupted sync is there whole or not at all. A killed process loses nothing that it wrote to
// the page cache, so what is tested is the order of the writes: fsync does nothing here (the calls
// stay, as points to die at), which makes a round cheap enough for a thousand of them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "kvdb.h"
#include "testfs.h"

namespace {

using Model = std::map<std::string, std::string>;

// The changes between two syncs, drawn from a seed: sets of values of varying length (records
// are rewritten in place, outgrow their place and move) and deletes, over a small set of keys.
struct Workload {
    std::mt19937 rng;
    explicit Workload(uint32_t seed) : rng(seed) {}
    void batch(const std::function<void(const std::string &key, const std::string *value)> &op) {
        const unsigned n = 1 + rng() % 8;
        for (unsigned i = 0; i < n; i++) {
            const std::string key = "key-" + std::to_string(rng() % 48);
            if (rng() % 6 == 0) {
                op(key, nullptr);
                continue;
            }
            std::string value(rng() % 300, '\0');
            const unsigned fill = rng();
            for (size_t j = 0; j < value.size(); j++) value[j] = static_cast<char>('a' + (fill + j * 7) % 26);
            op(key, &value);
        }
    }
    void apply(Model &m) {
        batch([&](const std::string &k, const std::string *v) {
            if (v) m[k] = *v;
            else m.erase(k);
        });
    }
};

bool holds(kvdb *db, const Model &m) {
    if (kvdb_count(db) != m.size()) return false;
    for (const auto &[k, v] : m) {
        size_t n = 0;
        const char *got = kvdb_get(db, k.c_str(), &n);
        if (!got || std::string(got, n) != v) return false;
    }
    return true;
}

// ---- the child ----

int fault_countdown = 0;  // the store's system call at which the child dies (0: none)
int fault_action = 0;     // 0 before the call, 1 half-way through a write, 2 after the call

void fault_point(int fd, const void *buf, size_t n, off_t offset, bool is_write) {
    if (fault_countdown == 0 || --fault_countdown > 0) return;
    if (fault_action == 1 && is_write && n > 1) {
        const size_t part = static_cast<size_t>(random()) % n;
        if (pwrite(fd, buf, part, offset) < 0) _exit(5);
    }
    if (fault_action != 2) raise(SIGKILL);
}

ssize_t child_pwrite(int fd, const void *buf, size_t n, off_t offset) {
    fault_point(fd, buf, n, offset, true);
    ssize_t r = pwrite(fd, buf, n, offset);
    if (fault_countdown == 0 && fault_action == 2) raise(SIGKILL);
    return r;
}

int child_fsync(int fd) {
    fault_point(fd, nullptr, 0, 0, false);
    if (fault_countdown == 0 && fault_action == 2) raise(SIGKILL);
    return 0;
}

int no_fsync(int) { return 0; }

[[noreturn]] void child(const std::string &path, uint32_t seed, int out) {
    kvdb db;
    if (kvdb_open(&db, path.c_str(), KVDB_MODE_WAL) != 0) _exit(3);
    Workload w(seed);
    for (uint32_t synced = 1;; synced++) {
        w.batch([&](const std::string &k, const std::string *v) {
            if (v)  // an empty value without a pointer: a length of 0 with one means a text
                kvdb_set(&db, k.c_str(), v->empty() ? nullptr : v->data(), static_cast<int64_t>(v->size()));
            else kvdb_delete(&db, k.c_str());
        });
        if (kvdb_sync(&db) != 0) _exit(4);
        if (write(out, &synced, sizeof synced) != sizeof synced) _exit(6);
    }
}

// ---- the parent ----

TEST(KvdbCrash, KilledAtRandomMomentsLosesNothingSynced) {
    TempDir dir;
    const std::string path = dir.sub("db.kvdb");
    std::mt19937 rng(static_cast<uint32_t>(time(nullptr)));
    const uint32_t run_seed = rng();
    rng.seed(run_seed);
    RecordProperty("seed", std::to_string(run_seed));

    // 1000 kills, as many as fit in about 45 seconds in slow builds, and never fewer than 50.
    const int wanted = 1000, least = 50;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    kvdb_sys_fsync = no_fsync;
    struct Restore {
        ~Restore() { kvdb_sys_fsync = fdatasync; }
    } restore;
    Model base;
    int rounds = 0, timed = 0, at_calls = 0, completed_syncs = 0, under_way_found = 0;
    for (; rounds < wanted && (rounds < least || std::chrono::steady_clock::now() < deadline); rounds++) {
        const uint32_t seed = rng();
        const bool at_call = rng() % 2 == 0;
        const int countdown = 1 + static_cast<int>(rng() % 60);
        const int action = static_cast<int>(rng() % 3);
        const long delay_us = static_cast<long>(rng() % 20000);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            srandom(seed);
            kvdb_sys_fsync = child_fsync;
            if (at_call) {
                fault_countdown = countdown;
                fault_action = action;
                kvdb_sys_pwrite = child_pwrite;
            }
            child(path, seed, fds[1]);
        }
        close(fds[1]);
        int st = 0;
        pid_t got = 0;
        if (at_call) {
            at_calls++;
            // The child kills itself; after 20 s it is killed here.
            for (int waited = 0; waited < 20000 && (got = waitpid(pid, &st, WNOHANG)) == 0; waited++) usleep(1000);
        } else {
            timed++;
            usleep(static_cast<useconds_t>(delay_us));
        }
        if (got != pid) {
            kill(pid, SIGKILL);
            ASSERT_EQ(pid, waitpid(pid, &st, 0));
        }
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
            << "child ended with " << (WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        uint32_t acked = 0, n;
        while (read(fds[0], &n, sizeof n) == sizeof n) acked = n;
        close(fds[0]);
        completed_syncs += static_cast<int>(acked);

        // The contents of the last reported sync and of the one after it.
        Workload w(seed);
        Model last = base;
        for (uint32_t i = 0; i < acked; i++) w.apply(last);
        Model next = last;
        w.apply(next);

        kvdb db;
        ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL)) << "round " << rounds << " seed " << seed;
        const bool at_last = holds(&db, last), at_next = holds(&db, next);
        ASSERT_TRUE(at_last || at_next) << "round " << rounds << " seed " << seed << " acked " << acked
                                        << (at_call ? " killed at a call" : " killed by timer");
        if (!at_last) under_way_found++;
        base = at_last ? last : next;
        ASSERT_EQ(0, kvdb_close(&db));
    }
    std::cout << rounds << " kills (" << timed << " by timer, " << at_calls << " at writes and fsyncs), "
              << completed_syncs << " reported syncs, " << under_way_found << " interrupted syncs found complete\n";
    RecordProperty("kills", rounds);
}

}  // namespace
