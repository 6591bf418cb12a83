// Key/value store: the file format byte by byte, operations, the write-ahead log and its replay,
// damaged files and logs, failing writes and fsyncs, compaction. The files are built and read by
// hand here (plain system calls and a bit-wise CRC), not through the module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "err.h"
#include "kvdb.h"
#include "testfs.h"

namespace {

// ---- independent helpers ----

uint32_t be32(const std::string &s, size_t at) {
    const auto *p = reinterpret_cast<const uint8_t *>(s.data() + at);
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
        p[3];
}

uint64_t be64(const std::string &s, size_t at) { return static_cast<uint64_t>(be32(s, at)) << 32 | be32(s, at + 4); }

std::string be32s(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

std::string be64s(uint64_t v) { return be32s(static_cast<uint32_t>(v >> 32)) + be32s(static_cast<uint32_t>(v)); }

uint32_t ref_crc32(const std::string &s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// A record as the format gives it: value bytes (value_len = value size + 1 unless given), the
// capacity rounded up so that the size is a multiple of 4 (plus extra), the key and its NUL.
std::string record(const std::string &key, const std::string &value, uint32_t extra = 0, int64_t value_len = -1) {
    uint32_t size = static_cast<uint32_t>((value.size() + key.size() + 13 + 3) / 4 * 4) + extra;
    uint32_t cap = size - static_cast<uint32_t>(key.size()) - 13;
    std::string r = be32s(size) + be32s(cap) +
        be32s(value_len < 0 ? static_cast<uint32_t>(value.size() + 1) : static_cast<uint32_t>(value_len));
    r += value;
    r.append(cap - value.size(), '\0');
    r += key;
    r += '\0';
    return r;
}

std::string wal_entry(uint64_t offset, const std::string &data) {
    return be64s(32 + data.size()) + be64s(offset) + be32s(ref_crc32(data)) + std::string(12, '\0') + data;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

off_t fsize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool regular(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string value_of(kvdb *db, const char *key) {
    size_t n = 0;
    const char *v = kvdb_get(db, key, &n);
    return v ? std::string(v, n) : std::string("<none>");
}

using Model = std::map<std::string, std::string>;

// The store holds exactly these keys and values (values as stored, NUL included for texts).
::testing::AssertionResult holds(kvdb *db, const Model &m) {
    if (kvdb_count(db) != m.size())
        return ::testing::AssertionFailure() << "count " << kvdb_count(db) << ", expected " << m.size();
    for (const auto &[k, v] : m) {
        size_t n = 0;
        const char *got = kvdb_get(db, k.c_str(), &n);
        if (!got || std::string(got, n) != v)
            return ::testing::AssertionFailure() << "key " << k << ": " << (got ? std::string(got, n) : "<none>");
    }
    return ::testing::AssertionSuccess();
}

std::string text(const std::string &s) { return s + std::string(1, '\0'); }

// The entries of a log: offset and data.
std::vector<std::pair<uint64_t, std::string>> log_entries(const std::string &log) {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (size_t pos = 0; pos + 32 <= log.size();) {
        const uint64_t len = be64(log, pos);
        out.emplace_back(be64(log, pos + 8), log.substr(pos + 32, len - 32));
        pos += len;
    }
    return out;
}

// Writes data into a file image at offset, growing it as needed.
void put_at(std::string &file, uint64_t offset, const std::string &data) {
    if (file.size() < offset + data.size()) file.resize(offset + data.size(), '\0');
    file.replace(offset, data.size(), data);
}

// ---- system-call hooks for failures ----

struct Faults {
    int pwrite_fd = -100;  // writes to this descriptor fail with err
    int fsync_fd = -100;   // fsyncs of this descriptor fail with err
    int rename_fails = 0;  // renames fail
    int err = EIO;
    std::function<void(int fd)> before_fsync;         // called before every fsync
    std::function<void(int fd, size_t n)> on_pwrite;  // called before every write
};
Faults faults;

ssize_t hook_pwrite(int fd, const void *buf, size_t n, off_t offset) {
    if (faults.on_pwrite) faults.on_pwrite(fd, n);
    if (fd == faults.pwrite_fd) {
        errno = faults.err;
        return -1;
    }
    return pwrite(fd, buf, n, offset);
}

int hook_fsync(int fd) {
    if (faults.before_fsync) faults.before_fsync(fd);
    if (fd == faults.fsync_fd) {
        errno = faults.err;
        return -1;
    }
    return fdatasync(fd);
}

int hook_rename(const char *from, const char *to) {
    if (faults.rename_fails) {
        errno = EIO;
        return -1;
    }
    return rename(from, to);
}

// Installs the hooks for one test and puts the system calls back afterwards.
struct Hooked {
    Hooked() {
        faults = Faults{};
        kvdb_sys_pwrite = hook_pwrite;
        kvdb_sys_fsync = hook_fsync;
        kvdb_sys_rename = hook_rename;
    }
    ~Hooked() {
        kvdb_sys_pwrite = pwrite;
        kvdb_sys_fsync = fdatasync;
        kvdb_sys_rename = rename;
        faults = Faults{};
    }
};

struct Fixture : ::testing::Test {
    TempDir dir;
    std::string path = dir.sub("db.kvdb");
    std::string wal = dir.sub("db.wal");
    std::string bad = dir.sub("db.bad");
    std::string temp = dir.sub("db.temp");
    kvdb db;
    void TearDown() override { kvdb_close(&db); }
    int reopen(int mode = KVDB_MODE_WAL) {
        kvdb_close(&db);
        return kvdb_open(&db, path.c_str(), mode);
    }
};

// ---- format ----

struct RecordCase {
    const char *name;
    const char *key;
    std::string value;  // bytes given to kvdb_set
    int64_t len;        // length given (0: text)
    uint32_t size, capacity, value_len;
};

class KvdbRecord : public Fixture, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(KvdbRecord, WrittenFieldByField) {
    const RecordCase &c = GetParam();
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    ASSERT_NE(nullptr, kvdb_set(&db, c.key, c.value.data(), c.len));
    ASSERT_EQ(0, kvdb_sync(&db));
    const std::string f = read_file(path);
    ASSERT_EQ(c.size, f.size());
    EXPECT_EQ(c.size, be32(f, 0));
    EXPECT_EQ(c.capacity, be32(f, 4));
    EXPECT_EQ(c.value_len, be32(f, 8));
    const size_t stored = c.value_len - 1;
    EXPECT_EQ(c.len <= 0 ? text(c.value) : c.value.substr(0, static_cast<size_t>(c.len)), f.substr(12, stored));
    EXPECT_EQ(std::string(c.capacity - stored, '\0'), f.substr(12 + stored, c.capacity - stored));
    EXPECT_EQ(text(c.key), f.substr(12 + c.capacity));
    EXPECT_EQ(0, kvdb_close(&db));
    EXPECT_FALSE(exists(wal)) << "the log is deleted at close";
    EXPECT_EQ(static_cast<off_t>(c.size), fsize(path));
}

INSTANTIATE_TEST_SUITE_P(Format, KvdbRecord,
                         ::testing::Values(RecordCase{"TwoCharKeyOneCharText", "ab", "x", 0, 20, 5, 3},
                                           RecordCase{"RawBytesNoNul", "k",
                                                      std::string("\x00\x01\x02\xff\x80\x7f\x00\x09", 8), 8, 24, 10, 9},
                                           RecordCase{"ExactMultipleOfFour", "key", "12345678901", 0, 28, 12, 13},
                                           RecordCase{"EmptyKey", "", "v", 0, 16, 3, 3},
                                           RecordCase{"EmptyText", "kk", "", 0, 16, 1, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Fixture, InPlaceWhenItFitsElseDeletedAndAppended) {
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    kvdb_set(&db, "ab", "x", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    // Four characters and the NUL fit the capacity of 5: same place, value_len 6.
    const char *p = kvdb_set(&db, "ab", "wxyz", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    std::string f = read_file(path);
    ASSERT_EQ(20u, f.size());
    EXPECT_EQ(6u, be32(f, 8));
    EXPECT_EQ(text("wxyz"), f.substr(12, 5));
    EXPECT_STREQ("wxyz", p);
    // A shorter value leaves the old bytes beyond its length as they were.
    kvdb_set(&db, "ab", "q", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    f = read_file(path);
    EXPECT_EQ(3u, be32(f, 8));
    EXPECT_EQ(std::string("q\0yz\0", 5), f.substr(12, 5));
    // Five characters do not fit: the old record is marked deleted, a 24-byte record appended.
    kvdb_set(&db, "ab", "vwxyz", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    f = read_file(path);
    ASSERT_EQ(44u, f.size());
    EXPECT_EQ(0u, be32(f, 8));
    EXPECT_EQ(record("ab", text("vwxyz")), f.substr(20));
    EXPECT_EQ("vwxyz" + std::string(1, '\0'), value_of(&db, "ab"));
    EXPECT_EQ(1u, kvdb_count(&db));
}

TEST_F(Fixture, HandWrittenFileIsRead) {
    // A live record, a deleted one, a key that occurs twice (the later one wins), a record with an
    // impossible value_len and one without its final NUL (both count as deleted), zero padding.
    std::string bad_len = record("broken", "zz", 0, 40);
    std::string no_nul = record("nonul", "v");
    no_nul.back() = 'x';
    const std::string file = record("alpha", text("one")) + record("gone", text("old"), 0, 0) +
        record("dup", text("first")) + bad_len + record("dup", text("second"), 8) + no_nul +
        record("raw", std::string("\x01\x00\x02", 3)) + std::string(4096, '\0');
    write_file(path, file);
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    EXPECT_TRUE(holds(&db, {{"alpha", text("one")}, {"dup", text("second")}, {"raw", std::string("\x01\x00\x02", 3)}}));
    EXPECT_EQ(0, kvdb_exists(&db, "gone"));
    EXPECT_EQ(0, kvdb_exists(&db, "broken"));
    EXPECT_EQ(0, kvdb_exists(&db, "nonul"));
    // Only zeros followed the last record: cut away without a code, nothing else changed.
    EXPECT_EQ(file.substr(0, file.size() - 4096), read_file(path));
    EXPECT_FALSE(exists(bad));
    // The later "dup" record has 8 spare bytes: a longer value stays in place there.
    kvdb_set(&db, "dup", "second+8", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    EXPECT_EQ(file.size() - 4096, read_file(path).size());
}

TEST(KvdbPaths, WorkFileNames) {
    TempDir dir;
    struct {
        const char *name, *temp, *wal, *bad;
    } cases[] = {{"db.kvdb", "db.temp", "db.wal", "db.bad"},
                 {"store.dat", "store.dat.temp", "store.dat.wal", "store.dat.bad"},
                 {"plain", "plain.temp", "plain.wal", "plain.bad"},
                 {"x.kvdb.kvdb", "x.kvdb.temp", "x.kvdb.wal", "x.kvdb.bad"}};
    for (const auto &c : cases) {
        kvdb db;
        const std::string path = dir.sub(c.name);
        ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL)) << c.name;
        EXPECT_EQ(dir.sub(c.temp), db.temp_path);
        EXPECT_EQ(dir.sub(c.wal), db.wal_path);
        EXPECT_EQ(dir.sub(c.bad), db.bad_path);
        EXPECT_TRUE(exists(dir.sub(c.wal)));
        kvdb_set(&db, "k", "v", 0);
        EXPECT_EQ(0, kvdb_close(&db));
        EXPECT_FALSE(exists(dir.sub(c.wal))) << "an empty log is deleted at close";
        EXPECT_EQ(16, fsize(path));
    }
}

// ---- operations ----

TEST_F(Fixture, OperationsAndNothingOnDiskBeforeSync) {
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    EXPECT_TRUE(kvdb_ready(&db));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_STREQ("one", kvdb_set(&db, "a", "one", 0));
    kvdb_set(&db, "b", "two", 0);
    EXPECT_EQ(2u, kvdb_count(&db));
    EXPECT_EQ(1, kvdb_exists(&db, "a"));
    EXPECT_EQ(0, kvdb_exists(&db, "c"));
    EXPECT_EQ(0, kvdb_exists(&db, nullptr));
    EXPECT_EQ(0, fsize(path));
    size_t n = 99;
    EXPECT_STREQ("one", kvdb_get(&db, "a", &n));
    EXPECT_EQ(4u, n);
    EXPECT_NE(nullptr, kvdb_get(&db, "a", nullptr));
    n = 99;
    EXPECT_EQ(nullptr, kvdb_get(&db, nullptr, &n));
    EXPECT_EQ(99u, n);
    EXPECT_EQ(0, kvdb_delete(&db, "a"));
    EXPECT_EQ(0, kvdb_delete(&db, "a"));
    EXPECT_EQ(0, kvdb_delete(&db, "nothing"));
    EXPECT_EQ(0, kvdb_delete(&db, nullptr));
    n = 99;
    EXPECT_EQ(nullptr, kvdb_get(&db, "a", &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(1u, kvdb_count(&db));
    EXPECT_EQ(nullptr, kvdb_set(&db, nullptr, "x", 0));
    EXPECT_EQ(nullptr, kvdb_set(&db, "neg", nullptr, -1));
    // No value: the length is reserved (zeros) for the caller to fill.
    char *slot = kvdb_set(&db, "res", nullptr, 6);
    ASSERT_NE(nullptr, slot);
    EXPECT_EQ(std::string(6, '\0'), std::string(slot, 6));
    memcpy(slot, "filled", 6);
    EXPECT_NE(nullptr, kvdb_set(&db, "empty", nullptr, 0));
    n = 99;
    EXPECT_NE(nullptr, kvdb_get(&db, "empty", &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, fsize(path));
    ASSERT_EQ(0, kvdb_sync(&db));
    ASSERT_EQ(0, reopen());
    EXPECT_TRUE(holds(&db, {{"b", text("two")}, {"res", "filled"}, {"empty", ""}}));
}

TEST_F(Fixture, ValueOrKeyFromTheImageSurvivesItsGrowth) {
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    const std::string big(3000, 'b');
    kvdb_set(&db, "src", big.c_str(), 0);
    kvdb_set(&db, "keytext", "dst", 0);
    for (int i = 0; i < 20; i++) {
        // Each append crosses a page: the image moves under the arguments.
        const std::string k = "copy" + std::to_string(i);
        ASSERT_NE(nullptr, kvdb_set(&db, k.c_str(), kvdb_get(&db, "src", nullptr), 0));
    }
    ASSERT_NE(nullptr, kvdb_set(&db, kvdb_get(&db, "keytext", nullptr), kvdb_get(&db, "src", nullptr), 0));
    // In place, from its own record.
    ASSERT_NE(nullptr, kvdb_set(&db, "src", kvdb_get(&db, "src", nullptr) + 1000, 0));
    EXPECT_EQ(text(big), value_of(&db, "copy19"));
    EXPECT_EQ(text(big), value_of(&db, "dst"));
    EXPECT_EQ(text(std::string(2000, 'b')), value_of(&db, "src"));
}

TEST(KvdbNotOpen, EveryOperationAnswersAsNotOpen) {
    // stdin stays untouched: a never-opened handle holds no descriptor.
    int probe = fcntl(0, F_GETFD);
    kvdb db;
    EXPECT_EQ(-1, db.fd);
    EXPECT_FALSE(kvdb_ready(&db));
    size_t n = 7;
    EXPECT_EQ(nullptr, kvdb_get(&db, "k", &n));
    EXPECT_EQ(7u, n);
    EXPECT_EQ(0, kvdb_exists(&db, "k"));
    EXPECT_EQ(nullptr, kvdb_set(&db, "k", "v", 0));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_delete(&db, "k"));
    EXPECT_EQ(0u, kvdb_count(&db));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_sync(&db));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_vacuum(&db));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_close(&db));
    EXPECT_TRUE(db.closing);
    EXPECT_EQ(probe, fcntl(0, F_GETFD));
    EXPECT_EQ(KVDB_ERROR_OPEN_PARAMS, kvdb_open(nullptr, "x", 1));
    EXPECT_EQ(KVDB_ERROR_OPEN_PARAMS, kvdb_open(&db, nullptr, 1));
    EXPECT_EQ(KVDB_ERROR_OPEN_DB_FILE, kvdb_open(&db, "/nonexistent-dir/x/db.kvdb", 1));
    EXPECT_EQ(-1, db.fd);
    EXPECT_FALSE(kvdb_ready(&db));
    EXPECT_EQ(nullptr, kvdb_get(nullptr, "k", nullptr));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_close(nullptr));
    // The codes are registered by the open, 3602 under no name.
    EXPECT_STREQ("KVDB_ERROR_BAD_RECORD", errstr(KVDB_ERROR_BAD_RECORD));
    EXPECT_STREQ("KVDB_ERROR_OPEN_TEMP_FILE", errstr(KVDB_ERROR_OPEN_TEMP_FILE));
    EXPECT_STREQ("ERROR_UNREGISTERED", errstr(KVDB_ERROR_OPEN_WAL_FILE));
}

TEST_F(Fixture, CloseAndReopenTheSameHandle) {
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    kvdb_set(&db, "k", "v", 0);
    EXPECT_EQ(0, kvdb_close(&db));
    EXPECT_FALSE(kvdb_ready(&db));
    EXPECT_TRUE(db.closing);
    EXPECT_EQ(-1, db.fd);
    EXPECT_EQ(nullptr, kvdb_get(&db, "k", nullptr));
    EXPECT_EQ(KVDB_ERROR_DB_NOT_READY, kvdb_close(&db));
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    EXPECT_FALSE(db.closing);
    EXPECT_EQ(text("v"), value_of(&db, "k"));
    // Opening a handle that is open releases it first (unsynced changes are dropped).
    kvdb_set(&db, "unsynced", "x", 0);
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    EXPECT_TRUE(holds(&db, {{"k", text("v")}}));
    // WAL path that cannot be opened.
    kvdb_close(&db);
    ASSERT_EQ(0, mkdir(wal.c_str(), 0700));
    EXPECT_EQ(KVDB_ERROR_OPEN_WAL_FILE, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    EXPECT_EQ(-1, db.fd);
    // Direct mode does not use the log.
    EXPECT_EQ(0, kvdb_open(&db, path.c_str(), 0));
    kvdb_set(&db, "direct", "d", 0);
    EXPECT_EQ(0, kvdb_sync(&db));
    EXPECT_EQ(0, reopen(0));
    EXPECT_TRUE(holds(&db, {{"k", text("v")}, {"direct", text("d")}}));
}

TEST_F(Fixture, RandomOperationsAgainstAModel) {
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    std::mt19937 rng(99);
    Model m;
    for (int step = 0; step < 30000; step++) {
        const std::string key = "key" + std::to_string(rng() % 3000);
        const unsigned op = rng() % 10;
        if (op < 6) {
            std::string v(rng() % 60, static_cast<char>('a' + rng() % 26));
            v += std::to_string(step);
            ASSERT_NE(nullptr, kvdb_set(&db, key.c_str(), v.data(), static_cast<int64_t>(v.size())));
            m[key] = v;
        } else if (op < 9) {
            ASSERT_EQ(0, kvdb_delete(&db, key.c_str()));
            m.erase(key);
        } else {
            auto it = m.find(key);
            ASSERT_EQ(it == m.end() ? std::string("<none>") : it->second, value_of(&db, key.c_str()));
        }
        if (step % 5000 == 4999) {
            ASSERT_EQ(0, kvdb_sync(&db));
            ASSERT_TRUE(holds(&db, m));
            ASSERT_EQ(0, reopen());
            ASSERT_TRUE(holds(&db, m));
        }
    }
    const off_t before = fsize(path);
    ASSERT_EQ(0, kvdb_vacuum(&db));
    EXPECT_LT(fsize(path), before);
    EXPECT_TRUE(holds(&db, m));
    ASSERT_EQ(0, reopen());
    EXPECT_TRUE(holds(&db, m));
}

// ---- the log ----

// Sync with hooks: every write is recorded per descriptor.
TEST_F(Fixture, AdjacentChangesTravelAsOneSpan) {
    Hooked h;
    std::map<int, int> writes;
    faults.on_pwrite = [&](int fd, size_t) { writes[fd]++; };
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    kvdb_set(&db, "first", "1", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    writes.clear();
    std::string log;
    faults.before_fsync = [&](int fd) {
        if (fd == db.wal_fd) log = read_file(wal);
    };
    for (int i = 0; i < 5; i++) kvdb_set(&db, ("k" + std::to_string(i)).c_str(), "value", 0);
    kvdb_set(&db, "first", "2", 0);  // in place, adjacent to the appended ones
    ASSERT_EQ(0, kvdb_sync(&db));
    EXPECT_EQ(1, writes[db.fd]) << "one database write";
    EXPECT_EQ(1, writes[db.wal_fd]) << "one log write";
    // The log: a leading entry without data giving the log's length and sealing it (the CRC of
    // every byte after it, and 1), then one entry with all six records from offset 0, its CRC
    // over them.
    const std::string f = read_file(path);
    ASSERT_EQ(32 + 32 + f.size(), log.size());
    EXPECT_EQ(32u, be64(log, 0));
    EXPECT_EQ(log.size(), be64(log, 8));
    EXPECT_EQ(0u, be32(log, 16));
    EXPECT_EQ(ref_crc32(log.substr(32)), be32(log, 20));
    EXPECT_EQ(1u, be32(log, 24));
    EXPECT_EQ(0u, be32(log, 28));
    EXPECT_EQ(32 + f.size(), be64(log, 32));
    EXPECT_EQ(0u, be64(log, 40));
    EXPECT_EQ(ref_crc32(f), be32(log, 48));
    EXPECT_EQ(std::string(12, '\0'), log.substr(52, 12));
    EXPECT_EQ(f, log.substr(64));
    EXPECT_EQ(log, read_file(wal)) << "the log keeps the last sync until the next one";
}

TEST_F(Fixture, SeparateChangesMakeSortedSpans) {
    Hooked h;
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    for (int i = 0; i < 6; i++) kvdb_set(&db, ("k" + std::to_string(i)).c_str(), "vv", 0);  // 20-byte records
    ASSERT_EQ(0, kvdb_sync(&db));
    std::string log;
    faults.before_fsync = [&](int fd) {
        if (fd == db.wal_fd) log = read_file(wal);
    };
    kvdb_set(&db, "k4", "x", 0);
    kvdb_set(&db, "k1", "y", 0);
    kvdb_delete(&db, "k2");
    kvdb_set(&db, "k4", "z", 0);  // listed twice
    ASSERT_EQ(0, kvdb_sync(&db));
    // Spans: k1+k2 (offset 20, 40 bytes) and k4 (offset 80, 20 bytes), in file order.
    ASSERT_EQ(32u + 72 + 52, log.size());
    EXPECT_EQ(72u, be64(log, 32));
    EXPECT_EQ(20u, be64(log, 40));
    EXPECT_EQ(52u, be64(log, 104));
    EXPECT_EQ(80u, be64(log, 112));
    EXPECT_EQ(0u, be32(log, 64 + 20 + 8)) << "k2 deleted in the log";
    EXPECT_EQ(text("z"), log.substr(104 + 32 + 12, 2));
}

TEST_F(Fixture, HandWrittenLogIsReplayedAtOpen) {
    // Logs without the leading length entry, as another writer may leave them, and with a leading
    // entry that gives the length alone, as this module wrote them before it sealed its logs.
    const std::string base = record("a", text("old")) + record("b", text("bee"));
    const std::string entries =
        wal_entry(0, record("a", text("new"))) + wal_entry(base.size(), record("c", text("sea")));
    const std::string unsealed = be64s(32) + be64s(32 + entries.size()) + std::string(16, '\0');
    for (const std::string &log : {entries, unsealed + entries}) {
        write_file(path, base);
        write_file(wal, log);
        ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
        EXPECT_TRUE(holds(&db, {{"a", text("new")}, {"b", text("bee")}, {"c", text("sea")}})) << log.size();
        EXPECT_EQ(0, fsize(wal));
        EXPECT_EQ(base.size() + 20, read_file(path).size());
        kvdb_close(&db);
    }
}

// Two syncs whose logs have the same length and the same entry boundaries; the second's log,
// written over the first's, is torn (a power loss before its fsync, a kill in a write of several
// pages), the database file still as the first sync left it. Whatever mix of the two logs is
// left, cut at an entry or a page boundary, the store opens with one sync's state or the other's.
TEST_F(Fixture, TornMixOfTwoLogsIsNeverReplayed) {
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    // a and c make records of one size, b and the grown c of another; m, n and o keep the
    // changed records apart, so that each sync's log has two entries of those sizes.
    const std::string small(3000, 's'), large(6000, 'l');
    Model first;
    const std::pair<const char *, std::string> order[] = {{"a", small}, {"m", "x"},   {"b", large},
                                                          {"n", "x"},   {"c", small}, {"o", "x"}};
    for (const auto &[k, v] : order) {
        kvdb_set(&db, k, v.c_str(), 0);
        first[k] = text(v);
    }
    ASSERT_EQ(0, kvdb_sync(&db));
    // Sync A: a and b in place.
    Model a = first;
    for (const char *k : {"a", "b"}) {
        const std::string v(first[k].size() - 1, *k);
        kvdb_set(&db, k, v.c_str(), 0);
        a[k] = text(v);
    }
    ASSERT_EQ(0, kvdb_sync(&db));
    const std::string file_a = read_file(path), log_a = read_file(wal);
    // Sync B: c moves, its old record marked deleted and one of b's size appended.
    Model b = a;
    const std::string grown(6000, 'c');
    kvdb_set(&db, "c", grown.c_str(), 0);
    b["c"] = text(grown);
    ASSERT_EQ(0, kvdb_sync(&db));
    const std::string log_b = read_file(wal);
    kvdb_close(&db);
    ASSERT_EQ(log_a.size(), log_b.size());
    ASSERT_GT(log_b.size(), 8192u);
    std::vector<size_t> cuts{0};
    for (const auto &[offset, data] : log_entries(log_b)) {
        (void)offset;
        cuts.push_back(cuts.back() + 32 + data.size());
    }
    for (size_t i = 0; i + 1 < cuts.size(); i++)
        ASSERT_EQ(be64(log_a, cuts[i]), be64(log_b, cuts[i])) << "entry boundaries differ at " << cuts[i];
    for (size_t page = 4096; page < log_b.size(); page += 4096) cuts.push_back(page);
    for (size_t cut : cuts)
        for (bool b_first : {true, false}) {
            const std::string &front = b_first ? log_b : log_a, &back = b_first ? log_a : log_b;
            const std::string mixed = front.substr(0, cut) + back.substr(cut);
            TempDir other;
            const std::string copy = other.sub("db.kvdb");
            write_file(copy, file_a);
            write_file(other.sub("db.wal"), mixed);
            kvdb s;
            ASSERT_EQ(0, kvdb_open(&s, copy.c_str(), KVDB_MODE_WAL)) << cut;
            const char *how = b_first ? ", B over A" : ", A over B";
            if (mixed == log_a || mixed == log_b)
                EXPECT_TRUE(holds(&s, mixed == log_b ? b : a)) << "whole log, cut at " << cut << how;
            else EXPECT_TRUE(holds(&s, a) || holds(&s, b)) << "cut at " << cut << how;
            kvdb_close(&s);
        }
}

// ---- damage ----

// A store of five synced records, then a sync of further changes caught right after its log was
// fsynced: `before`/`after` are the store's contents without and with that sync, `db_file` and
// `log` the files at that moment.
struct Crashed {
    Model before, after;
    std::string db_file, log;
    std::vector<size_t> starts;  // offsets of the five records
};

Crashed make_crashed(const std::string &path, const std::string &wal) {
    Crashed c;
    Hooked h;
    kvdb db;
    EXPECT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    size_t off = 0;
    for (int i = 0; i < 5; i++) {
        const std::string k = "key" + std::to_string(i), v = "value-" + std::to_string(i);
        kvdb_set(&db, k.c_str(), v.c_str(), 0);
        c.before[k] = text(v);
        c.starts.push_back(off);
        off += record(k, text(v)).size();
    }
    c.starts.push_back(off);
    EXPECT_EQ(0, kvdb_sync(&db));
    c.after = c.before;
    kvdb_set(&db, "key1", "grown far beyond its capacity", 0);  // moved: old record deleted
    c.after["key1"] = text("grown far beyond its capacity");
    kvdb_set(&db, "key3", "v3", 0);  // in place
    c.after["key3"] = text("v3");
    kvdb_delete(&db, "key4");
    c.after.erase("key4");
    kvdb_set(&db, "new", "fresh", 0);
    c.after["new"] = text("fresh");
    faults.before_fsync = [&](int fd) {
        if (fd == db.wal_fd && c.log.empty()) {
            c.db_file = read_file(path);
            c.log = read_file(wal);
        }
    };
    EXPECT_EQ(0, kvdb_sync(&db));
    kvdb_close(&db);
    EXPECT_FALSE(c.log.empty());
    EXPECT_EQ(c.db_file.size(), off);
    return c;
}

struct DamageCase {
    const char *name;
    std::function<void(Crashed &)> damage;  // changes the files left by the crash
    int code;                               // kvdb_open's result
    bool applied;                           // the interrupted sync is in the store
    int lost_from = -1;                     // the records from this one on are cut away (bad file made)
};

class KvdbDamage : public Fixture, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(KvdbDamage, OpensAndKeepsWhatWasSynced) {
    const DamageCase &d = GetParam();
    Crashed c = make_crashed(path, wal);
    d.damage(c);
    write_file(path, c.db_file);
    write_file(wal, c.log);
    const std::string damaged = c.db_file;
    ASSERT_EQ(d.code, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    ASSERT_TRUE(kvdb_ready(&db));
    Model want = d.applied ? c.after : c.before;
    if (d.lost_from >= 0)
        for (int i = d.lost_from; i < 5; i++) want.erase("key" + std::to_string(i));
    EXPECT_TRUE(holds(&db, want));
    EXPECT_EQ(0, fsize(wal)) << "the log is emptied";
    if (d.code == KVDB_ERROR_BAD_RECORD) {
        EXPECT_EQ(damaged, read_file(bad)) << "the bad file holds the damaged file";
        EXPECT_EQ(c.starts[static_cast<size_t>(d.lost_from)], static_cast<size_t>(fsize(path)));
    } else {
        EXPECT_FALSE(exists(bad));
    }
    EXPECT_FALSE(exists(temp));
    // The store works on: a change synced now is there at the next open.
    kvdb_set(&db, "later", "x", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    want["later"] = text("x");
    ASSERT_EQ(0, reopen());
    EXPECT_TRUE(holds(&db, want));
}

std::function<void(Crashed &)> cut_db(int record, size_t into) {
    return [=](Crashed &c) {
        c.db_file.resize(c.starts[static_cast<size_t>(record)] + into);
        c.log.clear();
    };
}

std::function<void(Crashed &)> set_db_word(int record, size_t at, uint32_t v) {
    return [=](Crashed &c) {
        c.db_file.replace(c.starts[static_cast<size_t>(record)] + at, 4, be32s(v));
        c.log.clear();
    };
}

INSTANTIATE_TEST_SUITE_P(
    Files, KvdbDamage,
    ::testing::Values(
        DamageCase{"LogComplete", [](Crashed &) {}, 0, true},
        DamageCase{"LogAppliedAlready",
                   [](Crashed &c) {
                       for (const auto &[offset, data] : log_entries(c.log))
                           put_at(c.db_file, offset, data);
                   },
                   0, true},
        DamageCase{"NoLog", [](Crashed &c) { c.log.clear(); }, 0, false},
        DamageCase{"LogCutInsideAnEntry", [](Crashed &c) { c.log.resize(c.log.size() - 7); }, 0, false},
        DamageCase{"LogCutAtAnEntryBoundary",
                   [](Crashed &c) { c.log.resize(32 + be64(c.log, 32)); }, 0, false},
        DamageCase{"LogCutInsideTheFirstHeader", [](Crashed &c) { c.log.resize(20); }, 0, false},
        DamageCase{"LogLastEntryBadCrc", [](Crashed &c) { c.log.back() ^= 0x01; }, 0, false},
        DamageCase{"LogLengthBelowHeader", [](Crashed &c) { c.log.replace(32, 8, be64s(31)); }, 0, false},
        DamageCase{"LogOffsetFarBeyondTheFile",
                   [](Crashed &c) {
                       const std::string data = c.log.substr(64, be64(c.log, 32) - 32);
                       c.log = wal_entry(uint64_t{1} << 40, data);
                   },
                   0, false},
        DamageCase{"LogZeroed", [](Crashed &c) { c.log.assign(c.log.size(), '\0'); }, 0, false},
        DamageCase{"LogGarbageAfterTheLastEntry", [](Crashed &c) { c.log += "garbage!"; }, 0, false},
        DamageCase{"CutInSizeField", cut_db(4, 2), KVDB_ERROR_BAD_RECORD, false, 4},
        DamageCase{"CutInCapacityField", cut_db(4, 6), KVDB_ERROR_BAD_RECORD, false, 4},
        DamageCase{"CutInValueLenField", cut_db(3, 10), KVDB_ERROR_BAD_RECORD, false, 3},
        DamageCase{"CutInValue", cut_db(2, 14), KVDB_ERROR_BAD_RECORD, false, 2},
        DamageCase{"CutInKey", cut_db(4, 25), KVDB_ERROR_BAD_RECORD, false, 4},
        DamageCase{"CutBeforeTheFinalNul", cut_db(4, 27), KVDB_ERROR_BAD_RECORD, false, 4},
        DamageCase{"CutAtARecordBoundary", cut_db(3, 0), 0, false, 3},
        DamageCase{"SizeNotAMultipleOfFour", set_db_word(2, 0, 25), KVDB_ERROR_BAD_RECORD, false, 2},
        DamageCase{"SizeBelowHeader", set_db_word(1, 0, 8), KVDB_ERROR_BAD_RECORD, false, 1},
        DamageCase{"SizePastTheEnd", set_db_word(3, 0, 4000), KVDB_ERROR_BAD_RECORD, false, 3},
        DamageCase{"FlippedBitInSize",
                   [](Crashed &c) {
                       c.db_file[c.starts[2] + 3] ^= 0x02;
                       c.log.clear();
                   },
                   KVDB_ERROR_BAD_RECORD, false, 2},
        DamageCase{"ZeroRunOverARecord",
                   [](Crashed &c) {
                       c.db_file.replace(c.starts[1], 8, std::string(8, '\0'));
                       c.log.clear();
                   },
                   KVDB_ERROR_BAD_RECORD, false, 1},
        DamageCase{"ZeroSizeThenGarbage",
                   [](Crashed &c) {
                       c.db_file += std::string(4, '\0') + "junk";
                       c.log.clear();
                   },
                   KVDB_ERROR_BAD_RECORD, false, 5},
        DamageCase{"ZeroPadding", [](Crashed &c) {
                       c.db_file += std::string(5000, '\0');
                       c.log.clear();
                   },
                   0, false},
        DamageCase{"PartialTrailingWordOfZeros", [](Crashed &c) {
                       c.db_file += std::string(3, '\0');
                       c.log.clear();
                   },
                   KVDB_ERROR_BAD_RECORD, false, 5},
        DamageCase{"TornAppendCompletedByTheLog", [](Crashed &c) {
                       // The database writes had begun: the spans before the appended records
                       // are there, and half of those.
                       const auto entries = log_entries(c.log);
                       for (size_t i = 1; i + 1 < entries.size(); i++)
                           put_at(c.db_file, entries[i].first, entries[i].second);
                       const auto &last = entries.back();
                       const size_t old_end = c.db_file.size() - last.first;
                       put_at(c.db_file, last.first,
                              last.second.substr(0, old_end + (last.second.size() - old_end) / 2));
                   },
                   0, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Fixture, DamagedFileWhoseRepairCannotBeWrittenStillOpens) {
    Hooked h;
    write_file(path, record("a", text("1")) + record("b", text("2")) + std::string("\x00\x00\x00\x20tail", 8));
    faults.rename_fails = 1;
    EXPECT_EQ(KVDB_ERROR_BAD_RECORD, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    ASSERT_TRUE(kvdb_ready(&db));
    EXPECT_TRUE(holds(&db, {{"a", text("1")}, {"b", text("2")}}));
    EXPECT_EQ(KVDB_ERROR_BAD_RECORD, reopen()) << "nothing was changed on disk";
    kvdb_set(&db, "c", "3", 0);
    EXPECT_EQ(-1, kvdb_sync(&db));
    faults.rename_fails = 0;
    EXPECT_EQ(0, kvdb_sync(&db)) << "the next sync writes the file whole";
    ASSERT_EQ(0, reopen());
    EXPECT_TRUE(holds(&db, {{"a", text("1")}, {"b", text("2")}, {"c", text("3")}}));
}

// ---- failing writes ----

struct IoFailCase {
    const char *name;
    bool wal_fd;  // the failing descriptor: log or database
    bool fsync;   // the failing call: fsync or write
    int code;
    bool log_left;  // the interrupted sync left a complete log
};

class KvdbIoFail : public Fixture, public ::testing::WithParamInterface<IoFailCase> {};

TEST_P(KvdbIoFail, FailedSyncKeepsItsChangesForTheNext) {
    const IoFailCase &c = GetParam();
    Hooked h;
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    kvdb_set(&db, "old", "kept", 0);
    kvdb_set(&db, "moved", "short", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    kvdb_set(&db, "moved", "much longer than before", 0);
    kvdb_set(&db, "new", "n", 0);
    kvdb_delete(&db, "old");
    const Model after{{"moved", text("much longer than before")}, {"new", text("n")}};
    const int fd = c.wal_fd ? db.wal_fd : db.fd;
    (c.fsync ? faults.fsync_fd : faults.pwrite_fd) = fd;
    const int32_t listed = db.dirty.count;
    EXPECT_EQ(c.code, kvdb_sync(&db));
    EXPECT_EQ(listed, db.dirty.count) << "the changes stay listed";
    // A crash now: a copy of the files opens with the sync complete when its log was left whole,
    // else as before it; never with the moved key missing.
    {
        TempDir other;
        const std::string copy = other.sub("db.kvdb");
        write_file(copy, read_file(path));
        write_file(other.sub("db.wal"), read_file(wal));
        faults.fsync_fd = faults.pwrite_fd = -100;
        kvdb crashed;
        ASSERT_EQ(0, kvdb_open(&crashed, copy.c_str(), KVDB_MODE_WAL));
        EXPECT_TRUE(holds(&crashed, c.log_left ? after : Model{{"old", text("kept")}, {"moved", text("short")}}));
        kvdb_close(&crashed);
        (c.fsync ? faults.fsync_fd : faults.pwrite_fd) = fd;
    }
    // While the failure lasts, every sync fails and keeps the changes.
    EXPECT_NE(0, kvdb_sync(&db));
    EXPECT_EQ(listed, db.dirty.count);
    faults.fsync_fd = faults.pwrite_fd = -100;
    EXPECT_EQ(0, kvdb_sync(&db));
    EXPECT_EQ(0, db.dirty.count);
    ASSERT_EQ(0, kvdb_close(&db));
    EXPECT_FALSE(exists(wal));
    ASSERT_EQ(0, reopen());
    EXPECT_TRUE(holds(&db, after));
}

INSTANTIATE_TEST_SUITE_P(Sync, KvdbIoFail,
                         ::testing::Values(IoFailCase{"WriteLog", true, false, KVDB_ERROR_WRITE_WAL_FILE, false},
                                           IoFailCase{"FsyncLog", true, true, KVDB_ERROR_FSYNC_WAL_FILE, true},
                                           IoFailCase{"WriteDatabase", false, false, KVDB_ERROR_WRITE_DB_FILE, true},
                                           IoFailCase{"FsyncDatabase", false, true, KVDB_ERROR_FSYNC_DB_FILE, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Fixture, LogThatCannotBeAppliedAtOpenIsKeptAndLaidOverTheImage) {
    Crashed c = make_crashed(path, wal);
    Hooked h;
    write_file(path, c.db_file);
    write_file(wal, c.log);
    // The database file refuses writes: the log cannot be applied.
    faults.on_pwrite = [&](int fd, size_t) {
        if (fd == db.fd) faults.pwrite_fd = fd;
    };
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    EXPECT_TRUE(holds(&db, c.after));
    EXPECT_EQ(c.log, read_file(wal)) << "the log is kept";
    EXPECT_EQ(KVDB_ERROR_WRITE_DB_FILE, kvdb_sync(&db));
    EXPECT_EQ(c.log, read_file(wal));
    faults.on_pwrite = nullptr;
    faults.pwrite_fd = -100;
    kvdb_set(&db, "more", "m", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    c.after["more"] = text("m");
    ASSERT_EQ(0, reopen());
    EXPECT_TRUE(holds(&db, c.after));
}

// Writes beyond RLIMIT_FSIZE fail with EFBIG (SIGXFSZ ignored), in a child process.
TEST_F(Fixture, FileSizeLimitFailsSyncsUntilRaised) {
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            auto fail = [](const char *what) {
                fprintf(stderr, "%s\n", what);
                _exit(1);
            };
            kvdb s;
            if (kvdb_open(&s, path.c_str(), KVDB_MODE_WAL) != 0) fail("open");
            Model m;
            auto add = [&](const char *prefix, int count, const char *value) {
                for (int i = 0; i < count; i++) {
                    const std::string k = prefix + std::to_string(i);
                    kvdb_set(&s, k.c_str(), value, 0);
                    m[k] = text(value);
                }
            };
            add("base", 200, "0123456789012345678901234567890123456789");
            if (kvdb_sync(&s) != 0) fail("first sync");
            struct rlimit lim;
            getrlimit(RLIMIT_FSIZE, &lim);
            const struct rlimit open_lim = lim;
            // 1: the log of a large batch does not fit.
            add("batch", 100, "a value of some length to fill the log");
            lim.rlim_cur = 1024;
            setrlimit(RLIMIT_FSIZE, &lim);
            if (kvdb_sync(&s) != KVDB_ERROR_WRITE_WAL_FILE) fail("log write over the limit");
            if (kvdb_sync(&s) != KVDB_ERROR_WRITE_WAL_FILE) fail("second log write over the limit");
            setrlimit(RLIMIT_FSIZE, &open_lim);
            if (kvdb_sync(&s) != 0) fail("sync after raising the limit");
            // 2: the log fits, the database file's growth does not.
            lim.rlim_cur = static_cast<rlim_t>(fsize(path)) + 4000;
            setrlimit(RLIMIT_FSIZE, &lim);
            add("tail", 40, "0123456789012345678901234567890123456789");
            if (kvdb_sync(&s) != 0) fail("small sync under the limit");
            add("over", 200, "0123456789");
            if (kvdb_sync(&s) != KVDB_ERROR_WRITE_DB_FILE) fail("database write over the limit");
            if (kvdb_sync(&s) != KVDB_ERROR_WRITE_DB_FILE) fail("the pending log cannot be applied either");
            setrlimit(RLIMIT_FSIZE, &open_lim);
            if (kvdb_sync(&s) != 0 || kvdb_close(&s) != 0) fail("sync after raising the limit again");
            if (kvdb_open(&s, path.c_str(), KVDB_MODE_WAL) != 0) fail("reopen");
            if (!holds(&s, m)) fail("contents after reopen");
            kvdb_close(&s);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- files removed underneath ----

TEST_F(Fixture, DeletedDatabaseFileIsWrittenAgainWhole) {
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    kvdb_set(&db, "a", "1", 0);
    kvdb_set(&db, "b", "2", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    ASSERT_EQ(0, unlink(path.c_str()));
    kvdb_set(&db, "c", "3", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    EXPECT_EQ(48, fsize(path));
    EXPECT_EQ(0, db.dirty.count);
    ASSERT_EQ(0, unlink(wal.c_str()));
    kvdb_set(&db, "d", "4", 0);
    ASSERT_EQ(0, kvdb_sync(&db)) << "a deleted log is made again";
    EXPECT_TRUE(exists(wal));
    ASSERT_EQ(0, reopen());
    EXPECT_TRUE(holds(&db, {{"a", text("1")}, {"b", text("2")}, {"c", text("3")}, {"d", text("4")}}));
}

// A symbolic link planted in a work file's place is never written through: the temp file of a
// rewrite and the bad file of a repair are made afresh beside it, a log that is a link is not
// opened.
TEST_F(Fixture, WorkFilesAreNotOpenedThroughLinks) {
    const std::string victim = dir.sub("victim"), untouched = "someone else's file";
    const std::string damaged = record("a", text("1")) + std::string("\x00\x00\x00\x20tail", 8);
    struct Case {
        const char *name;
        const std::string &link;
        std::function<void()> run;  // plants the link and makes the store write the file
    } cases[] = {
        {"temp", temp,
         [&] {
             ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
             kvdb_set(&db, "a", "1", 0);
             ASSERT_EQ(0, kvdb_sync(&db));
             ASSERT_EQ(0, unlink(path.c_str()));
             ASSERT_EQ(0, symlink(victim.c_str(), temp.c_str()));
             kvdb_set(&db, "b", "2", 0);
             EXPECT_EQ(0, kvdb_sync(&db)) << "the rewrite goes on with a fresh temp file";
             EXPECT_TRUE(regular(path));
             ASSERT_EQ(0, reopen());
             EXPECT_TRUE(holds(&db, {{"a", text("1")}, {"b", text("2")}}));
         }},
        {"bad", bad,
         [&] {
             write_file(path, damaged);
             ASSERT_EQ(0, symlink(victim.c_str(), bad.c_str()));
             EXPECT_EQ(KVDB_ERROR_BAD_RECORD, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
             EXPECT_TRUE(regular(bad));
             EXPECT_EQ(damaged, read_file(bad));
             EXPECT_TRUE(holds(&db, {{"a", text("1")}}));
         }},
        {"wal", wal,
         [&] {
             write_file(path, record("a", text("1")));
             ASSERT_EQ(0, symlink(victim.c_str(), wal.c_str()));
             EXPECT_EQ(KVDB_ERROR_OPEN_WAL_FILE, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(victim, untouched);
        c.run();
        kvdb_close(&db);
        EXPECT_EQ(untouched, read_file(victim));
        for (const std::string &f : {path, wal, bad, temp}) unlink(f.c_str());
    }
}

TEST_F(Fixture, CloseKeepsALogThatCouldNotBeApplied) {
    Hooked h;
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    kvdb_set(&db, "a", "1", 0);
    faults.fsync_fd = db.fd;
    EXPECT_EQ(KVDB_ERROR_FSYNC_DB_FILE, kvdb_close(&db));
    EXPECT_GT(fsize(wal), 0);
    faults.fsync_fd = -100;
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    EXPECT_TRUE(holds(&db, {{"a", text("1")}}));
}

// ---- compaction ----

TEST_F(Fixture, VacuumCompactsAndFailuresLeaveTheOldFile) {
    Hooked h;
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    Model m;
    for (int i = 0; i < 50; i++) {
        const std::string k = "k" + std::to_string(i);
        kvdb_set(&db, k.c_str(), "v", 0);
        m[k] = text("v");
    }
    ASSERT_EQ(0, kvdb_sync(&db));
    EXPECT_EQ(0, kvdb_vacuum(&db)) << "nothing to gain";
    for (int i = 0; i < 50; i += 2) {
        const std::string k = "k" + std::to_string(i);
        kvdb_delete(&db, k.c_str());
        m.erase(k);
    }
    kvdb_set(&db, "k1", "a longer value, moved to the end", 0);
    m["k1"] = text("a longer value, moved to the end");
    kvdb_set(&db, "k3", "w", 0);  // in place
    m["k3"] = text("w");
    ASSERT_EQ(0, kvdb_sync(&db));
    const std::string before = read_file(path);

    faults.rename_fails = 1;
    EXPECT_EQ(KVDB_ERROR_RENAME_TEMP_FILE, kvdb_vacuum(&db));
    EXPECT_EQ(before, read_file(path));
    EXPECT_FALSE(exists(temp));
    EXPECT_TRUE(holds(&db, m));
    faults.rename_fails = 0;
    ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
    EXPECT_EQ(KVDB_ERROR_OPEN_TEMP_FILE, kvdb_vacuum(&db));
    ASSERT_EQ(0, rmdir(temp.c_str()));
    EXPECT_EQ(before, read_file(path));
    // The store keeps working on the old file.
    kvdb_set(&db, "after", "failure", 0);
    m["after"] = text("failure");
    ASSERT_EQ(0, kvdb_sync(&db));

    ASSERT_EQ(0, kvdb_vacuum(&db));
    EXPECT_FALSE(exists(temp));
    const std::string f = read_file(path);
    // Every remaining record made afresh: 16 bytes for "kNN"/"v" keys below 10, and so on.
    size_t expect = 0;
    for (const auto &[k, v] : m) expect += record(k, v).size();
    EXPECT_EQ(expect, f.size());
    EXPECT_LT(f.size(), before.size());
    EXPECT_TRUE(holds(&db, m));
    kvdb_set(&db, "post", "vacuum", 0);
    m["post"] = text("vacuum");
    ASSERT_EQ(0, kvdb_sync(&db));
    ASSERT_EQ(0, reopen());
    EXPECT_TRUE(holds(&db, m));
}

TEST_F(Fixture, VacuumAfterAFailedSyncRefuses) {
    Hooked h;
    ASSERT_EQ(0, kvdb_open(&db, path.c_str(), KVDB_MODE_WAL));
    for (int i = 0; i < 10; i++) kvdb_set(&db, ("k" + std::to_string(i)).c_str(), "v", 0);
    ASSERT_EQ(0, kvdb_sync(&db));
    kvdb_delete(&db, "k1");
    faults.fsync_fd = db.fd;
    EXPECT_EQ(KVDB_ERROR_FSYNC_DB_FILE, kvdb_vacuum(&db));
    faults.fsync_fd = -100;
    EXPECT_EQ(0, kvdb_vacuum(&db));
    ASSERT_EQ(0, reopen());
    EXPECT_EQ(9u, kvdb_count(&db));
}

}  // namespace
