// The key/value store against SQLite on the same disk, in one run:
//   - N sets of 40-byte keys and 100-byte values, made durable in batches of 1, 100 and 10,000
//     (kvdb: kvdb_sync in write-ahead-log mode after each batch; SQLite: WAL journal,
//     synchronous=NORMAL, one transaction per batch, a WITHOUT ROWID table with the key as its
//     primary key; for reference also synchronous=FULL, which syncs the WAL at every commit);
//   - 1,000,000 random gets of present keys;
//   - opening a store of N records, against opening the SQLite file and its first full scan.
// Every figure is the median of the rounds.
//
//   bench_kvdb [directory [rounds]]     (default: a new directory under the working directory, 3)
//   KVDB_BENCH_N=records (default 100000), KVDB_BENCH_FULL=0 leaves the synchronous=FULL rows out.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_proc.h"
#include "kvdb.h"

namespace {

// The steady clock does not jump when the system time is set, so differences between two calls are
// usable as durations.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// main compares the result with "tmpfs" to print its warning, so that string has to stay the same
// in both places.
const char *fs_name(const std::string &dir) {
    struct statfs st;
    if (statfs(dir.c_str(), &st) != 0) return "unknown";
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext4 (or ext2/ext3)";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    case 0xF2F52010: return "f2fs";
    default: return "other";
    }
}

// Exits at once without removing the store, so a failed run leaves its files and directory behind.
void die(const char *what, const char *detail = "") {
    fprintf(stderr, "bench_kvdb: %s %s\n", what, detail);
    exit(1);
}

struct Data {
    std::vector<std::string> keys, values;
    // Stored as 32-bit values, so the number of records must fit in 32 bits.
    std::vector<uint32_t> probes;  // indexes of the keys read by the get test
};

Data make_data(size_t n, size_t gets) {
    Data d;
    // The fixed seed gives every run with the same record count the same keys, values and probes.
    std::mt19937_64 rng(42);
    char key[48];
    for (size_t i = 0; i < n; i++) {
        // The length is 5 + 16 + 1 + 18 = 40 characters. The random part comes first, so keys are
        // not inserted in sorted order; the index at the end keeps them distinct even if a random
        // number repeats.
        snprintf(key, sizeof key, "user:%016llx:%018zu", static_cast<unsigned long long>(rng()), i);
        d.keys.emplace_back(key, 40);
        std::string v(100, '\0');
        for (auto &c : v) c = static_cast<char>('a' + rng() % 26);
        d.values.push_back(v);
    }
    // Drawn with replacement: a key may be read several times and another not at all.
    for (size_t i = 0; i < gets; i++) d.probes.push_back(static_cast<uint32_t>(rng() % n));
    return d;
}

void remove_store(const std::string &base) {
    // Covers the files of both engines, which share one base path. Files that do not exist just
    // make unlink fail, and that is ignored.
    for (const char *ext : {".kvdb", ".wal", ".temp", ".bad", ".sqlite", ".sqlite-wal", ".sqlite-shm"})
        unlink((base + ext).c_str());
}

// ---- kvdb ----

double kvdb_sets(const std::string &base, const Data &d, size_t batch) {
    remove_store(base);
    kvdb db;
    if (kvdb_open(&db, (base + ".kvdb").c_str(), KVDB_MODE_WAL) != 0) die("kvdb_open");
    const double t0 = now();
    for (size_t i = 0; i < d.keys.size(); i++) {
        if (!kvdb_set(&db, d.keys[i].c_str(), d.values[i].data(), 100)) die("kvdb_set");
        // Syncs after records batch, 2 * batch and so on; with a batch of 100 the first sync
        // follows i = 99.
        if ((i + 1) % batch == 0 && kvdb_sync(&db) != 0) die("kvdb_sync");
    }
    // Makes a last partial batch durable inside the timed span. With 1,000 records and a batch of
    // 10,000 this is the only sync.
    if (kvdb_sync(&db) != 0) die("kvdb_sync");
    const double t = now() - t0;
    kvdb_close(&db);
    return t;
}

// Needs the store left by kvdb_sets. One byte of each value is added to sum, which makes the loop
// touch the data and lets main check that both engines returned the same bytes.
double kvdb_gets(const std::string &base, const Data &d, uint64_t *sum) {
    kvdb db;
    if (kvdb_open(&db, (base + ".kvdb").c_str(), KVDB_MODE_WAL) != 0) die("kvdb_open");
    const double t0 = now();
    for (uint32_t i : d.probes) {
        size_t n = 0;
        const char *v = kvdb_get(&db, d.keys[i].c_str(), &n);
        if (!v || n != 100) die("kvdb_get");
        *sum += static_cast<unsigned char>(v[i % 100]);
    }
    const double t = now() - t0;
    kvdb_close(&db);
    return t;
}

double kvdb_open_time(const std::string &base, size_t n) {
    kvdb db;
    const double t0 = now();
    if (kvdb_open(&db, (base + ".kvdb").c_str(), KVDB_MODE_WAL) != 0) die("kvdb_open");
    const double t = now() - t0;
    // Checked after the clock is read, so that counting is not part of the opening time.
    if (kvdb_count(&db) != n) die("kvdb_count");
    kvdb_close(&db);
    return t;
}

// ---- SQLite ----

sqlite3 *sql_open(const std::string &base, bool full) {
    sqlite3 *db = nullptr;
    // SQLite normally sets the handle even when opening fails, which is why the error text can be
    // taken from it.
    if (sqlite3_open((base + ".sqlite").c_str(), &db) != SQLITE_OK) die("sqlite3_open", sqlite3_errmsg(db));
    // WAL mode is recorded in the database file, but synchronous belongs to the connection and
    // must be set at each open. IF NOT EXISTS lets sql_gets reopen a filled store through the same
    // setup.
    const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + (full ? "FULL" : "NORMAL") +
        "; CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY NOT NULL, v BLOB NOT NULL)"
        " WITHOUT ROWID;";
    char *err = nullptr;
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die("sqlite setup", err);
    return db;
}

void sql_exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) die(sql, err);
}

double sql_sets(const std::string &base, const Data &d, size_t batch, bool full) {
    remove_store(base);
    sqlite3 *db = sql_open(base, full);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", -1, &st, nullptr) != SQLITE_OK)
        die("prepare", sqlite3_errmsg(db));
    const double t0 = now();
    // Without an explicit transaction SQLite would commit after each insert, whatever the batch
    // size.
    sql_exec(db, "BEGIN");
    for (size_t i = 0; i < d.keys.size(); i++) {
        // SQLITE_STATIC makes SQLite use the strings in place without copying; d outlives the
        // statement, so the pointers stay valid.
        sqlite3_bind_text(st, 1, d.keys[i].data(), 40, SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, d.values[i].data(), 100, SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) die("insert", sqlite3_errmsg(db));
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(st);
        if ((i + 1) % batch == 0) {
            sql_exec(db, "COMMIT");
            sql_exec(db, "BEGIN");
        }
    }
    // Commits the transaction still open after the loop: the partial last batch, or an empty one
    // when the record count is a multiple of batch.
    sql_exec(db, "COMMIT");
    const double t = now() - t0;
    // The statement is finalized first, because sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return t;
}

double sql_gets(const std::string &base, const Data &d, uint64_t *sum) {
    sqlite3 *db = sql_open(base, false);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &st, nullptr) != SQLITE_OK)
        die("prepare", sqlite3_errmsg(db));
    const double t0 = now();
    for (uint32_t i : d.probes) {
        sqlite3_bind_text(st, 1, d.keys[i].data(), 40, SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_bytes(st, 0) != 100) die("select", sqlite3_errmsg(db));
        *sum += static_cast<const unsigned char *>(sqlite3_column_blob(st, 0))[i % 100];
        // Comes after the blob was read, since the column pointer is no longer valid once the
        // statement is reset.
        sqlite3_reset(st);
    }
    const double t = now() - t0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return t;
}

// Opens the file directly rather than through sql_open, so no setup statements are timed. The scan
// makes SQLite really read the records, as opening alone loads little of the file.
double sql_open_scan(const std::string &base, size_t n) {
    const double t0 = now();
    sqlite3 *db = nullptr;
    if (sqlite3_open((base + ".sqlite").c_str(), &db) != SQLITE_OK) die("sqlite3_open", sqlite3_errmsg(db));
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT k, v FROM kv", -1, &st, nullptr) != SQLITE_OK)
        die("prepare", sqlite3_errmsg(db));
    size_t rows = 0;
    uint64_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        bytes += static_cast<uint64_t>(sqlite3_column_bytes(st, 0) + sqlite3_column_bytes(st, 1));
        rows++;
    }
    sqlite3_finalize(st);
    const double t = now() - t0;
    sqlite3_close(db);
    // Each record counts 40 + 100 = 140 bytes, so 100,000 records must add up to 14,000,000.
    if (rows != n || bytes != n * 140) die("scan");
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = argc > 1 ? argv[1] : "";
    if (dir.empty()) {
        char tmpl[] = "bench_kvdb.XXXXXX";
        if (!mkdtemp(tmpl)) die("mkdtemp");
        dir = tmpl;
    }
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
    // Values below 1,000 are raised to 1,000, as is text that is not a number, which strtoull
    // turns into 0.
    const size_t n =
        getenv("KVDB_BENCH_N") ? std::max<size_t>(1000, strtoull(getenv("KVDB_BENCH_N"), nullptr, 10)) : 100000;
    const bool with_full = !getenv("KVDB_BENCH_FULL") || strcmp(getenv("KVDB_BENCH_FULL"), "0") != 0;
    const size_t gets = 1000000;
    const std::string base = dir + "/store";
    printf("directory %s, file system %s; %zu records of 40-byte keys and 100-byte values; %d rounds, medians\n",
           dir.c_str(), fs_name(dir), n, rounds);
    if (strcmp(fs_name(dir), "tmpfs") == 0) printf("warning: tmpfs is not a disk, fsync costs nothing there\n");
    fflush(stdout);
    const Data d = make_data(n, gets);

    // Timings by row name, one per round. The tables below look them up by the same names, so a
    // name changed in one place must be changed in the other.
    std::map<std::string, std::vector<double>> t;
    const size_t batches[] = {1, 100, 10000};
    uint64_t sum_k = 0, sum_s = 0;
    // Each figure is also printed as it is taken (seconds), so that a run cut short tells something.
    auto take = [&](const std::string &name, double secs) {
        t[name].push_back(secs);
        printf("  %-22s %10.3f s\n", name.c_str(), secs);
        fflush(stdout);
    };
    for (int r = 0; r < rounds; r++) {
        printf("round %d\n", r + 1);
        // The stores of the largest batch size serve the reads.
        take("kvdb set 10000", kvdb_sets(base, d, 10000));
        // The reads of an engine must come before the next sets of either one, because each sets
        // function begins by deleting both stores.
        take("kvdb get", kvdb_gets(base, d, &sum_k));
        take("kvdb open", kvdb_open_time(base, n));
        take("sqlite set 10000", sql_sets(base, d, 10000, false));
        take("sqlite get", sql_gets(base, d, &sum_s));
        take("sqlite open", sql_open_scan(base, n));
        if (with_full) take("sqlite-full set 10000", sql_sets(base, d, 10000, true));
        // Batch 10,000 was already taken above; together these are the sizes in batches, which the
        // table relies on.
        for (size_t b : {size_t{100}, size_t{1}}) {
            const std::string tag = std::to_string(b);
            take("kvdb set " + tag, kvdb_sets(base, d, b));
            take("sqlite set " + tag, sql_sets(base, d, b, false));
            if (with_full) take("sqlite-full set " + tag, sql_sets(base, d, b, true));
        }
    }
    remove_store(base);
    // Only a directory made by this program is removed, not one named on the command line.
    if (argc <= 1) rmdir(dir.c_str());
    // Both sums cover the same probes over the same number of rounds, so they must be equal.
    if (sum_k != sum_s) die("gets read different values");

    printf("\n%-34s %14s %14s %14s %10s\n", "durable sets (ops/s)", "kvdb", "sqlite NORMAL", "sqlite FULL",
           "kvdb/NORMAL");
    for (size_t b : batches) {
        const std::string tag = std::to_string(b);
        // Records divided by seconds: 100,000 records in a median of 0.5 s give 200,000 per
        // second.
        const double k = static_cast<double>(n) / median(t["kvdb set " + tag]);
        const double s = static_cast<double>(n) / median(t["sqlite set " + tag]);
        // The column shows 0 when the FULL rows were left out.
        const double f = with_full ? static_cast<double>(n) / median(t["sqlite-full set " + tag]) : 0;
        printf("%-34s %14.0f %14.0f %14.0f %9.2fx\n", ("batch " + tag).c_str(), k, s, f, k / s);
    }
    const double kg = static_cast<double>(gets) / median(t["kvdb get"]);
    const double sg = static_cast<double>(gets) / median(t["sqlite get"]);
    printf("%-34s %14.0f %14.0f %14s %9.2fx\n", "random gets (ops/s)", kg, sg, "", kg / sg);
    const double ko = median(t["kvdb open"]) * 1000, so = median(t["sqlite open"]) * 1000;
    // These are times, not rates, so the ratio is turned round to keep "above 1" meaning that kvdb
    // is faster: 20 ms against 50 ms prints 2.50x.
    printf("%-34s %14.2f %14.2f %14s %9.2fx\n", "open (ms; sqlite: open + full scan)", ko, so, "", so / ko);
    return 0;
}
