#include "kvdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc.h"
#include "err.h"
#include "file.h"
#include "hton.h"

ssize_t (*kvdb_sys_pwrite)(int fd, const void *buf, size_t n, off_t offset) = pwrite;
int (*kvdb_sys_fsync)(int fd) = fdatasync;
int (*kvdb_sys_rename)(const char *from, const char *to) = rename;

void kvdb_init_errors(void) {
    ERR_REG_NAME(KVDB_ERROR_OPEN_PARAMS);
    ERR_REG_NAME(KVDB_ERROR_OPEN_DB_FILE);
    ERR_REG_NAME(KVDB_ERROR_READ_DB_FILE);
    ERR_REG_NAME(KVDB_ERROR_BAD_RECORD);
    ERR_REG_NAME(KVDB_ERROR_DB_NOT_READY);
    ERR_REG_NAME(KVDB_ERROR_WRITE_WAL_FILE);
    ERR_REG_NAME(KVDB_ERROR_FSYNC_WAL_FILE);
    ERR_REG_NAME(KVDB_ERROR_WAL_FILESIZE);
    ERR_REG_NAME(KVDB_ERROR_READ_WAL_FILE);
    ERR_REG_NAME(KVDB_ERROR_WAL_RECORD_SIZE);
    ERR_REG_NAME(KVDB_ERROR_WAL_RECORD_CRC);
    ERR_REG_NAME(KVDB_ERROR_WRITE_DB_FILE);
    ERR_REG_NAME(KVDB_ERROR_FSYNC_DB_FILE);
    ERR_REG_NAME(KVDB_ERROR_WRITE_TEMP_FILE);
    ERR_REG_NAME(KVDB_ERROR_RENAME_TEMP_FILE);
    ERR_REG_NAME(KVDB_ERROR_OPEN_TEMP_FILE);
}

namespace {

const uint64_t kvdb_rec_header = 12;    // size, value_capacity, value_len
const uint64_t kvdb_wal_header = 32;    // length, offset, crc, reserved
const uint32_t kvdb_wal_sealed = 1;     // lead entry, bytes 24-27: bytes 20-23 hold the CRC-32 of the rest
const size_t kvdb_wal_chunk = 1 << 20;  // log bytes gathered per write

// ---- file helpers ----

uint64_t kvdb_file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool kvdb_file_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Runs call(pointer, bytes, offset) until n bytes at offset are done, retrying short transfers
// and interruptions; 0 bytes (the end of the file) or an error fails. 0 or -1.
template <typename P, typename F> int kvdb_file_io(P *p, uint64_t n, uint64_t offset, F call) {
    if (offset > static_cast<uint64_t>(INT64_MAX) || n > static_cast<uint64_t>(INT64_MAX) - offset) {
        errno = EFBIG;
        return -1;
    }
    while (n > 0) {
        const size_t step = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
        const ssize_t r = call(p, step, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r;
        n -= static_cast<uint64_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return 0;
}

// Exactly n bytes at offset. 0 or -1.
int kvdb_file_read(int fd, void *buf, uint64_t n, uint64_t offset) {
    return kvdb_file_io(static_cast<uint8_t *>(buf), n, offset,
                        [fd](uint8_t *p, size_t step, off_t at) { return pread(fd, p, step, at); });
}

int kvdb_file_write(int fd, const void *buf, uint64_t n, uint64_t offset) {
    return kvdb_file_io(static_cast<const uint8_t *>(buf), n, offset,
                        [fd](const uint8_t *p, size_t step, off_t at) { return kvdb_sys_pwrite(fd, p, step, at); });
}

// Opens (creating) a file read-write with the extra open flags; *created tells whether it was
// made, so that its directory entry still has to be synced.
int kvdb_open_file(const std::string &path, bool *created, int flags = 0) {
    const bool existed = kvdb_file_exists(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | flags, 0600);
    *created = fd >= 0 && !existed;
    return fd;
}

// A new work file at path: whatever is there (a link planted there included) is removed, and the
// open follows no link. -1 on failure.
int kvdb_open_fresh(const std::string &path) {
    unlink(path.c_str());
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Work file name: ".kvdb" replaced by the extension, else the extension appended.
std::string kvdb_work_path(const std::string &path, const char *ext) {
    const size_t n = path.size();
    if (n >= 5 && path.compare(n - 5, 5, ".kvdb") == 0) return path.substr(0, n - 4) + ext;
    return path + "." + ext;
}

uint64_t kvdb_round4(uint64_t n) { return (n + 3) & ~static_cast<uint64_t>(3); }

// ---- records ----

uint32_t rec_size(const uint8_t *r) { return ntohlb(r); }
uint32_t rec_capacity(const uint8_t *r) { return ntohlb(r + 4); }
uint32_t rec_value_len(const uint8_t *r) { return ntohlb(r + 8); }
const char *rec_key(const uint8_t *r) { return reinterpret_cast<const char *>(r + kvdb_rec_header + rec_capacity(r)); }

// Size of a record made for a value of len bytes (stored length len, value_len len + 1) and a key
// of klen bytes.
uint64_t rec_fresh_size(uint64_t len, uint64_t klen) { return kvdb_round4(len + klen + 13); }

// Writes a fresh record of that size at r: zeroed value area, value, key at the end.
void rec_make(uint8_t *r, uint64_t size, const char *key, size_t klen, const void *value, uint64_t len) {
    const uint64_t cap = size - klen - 13;
    memset(r, 0, static_cast<size_t>(size));
    htonlb(r, static_cast<uint32_t>(size));
    htonlb(r + 4, static_cast<uint32_t>(cap));
    htonlb(r + 8, static_cast<uint32_t>(len + 1));
    if (value && len > 0) memcpy(r + kvdb_rec_header, value, static_cast<size_t>(len));
    memcpy(r + kvdb_rec_header + cap, key, klen + 1);
}

// ---- index ----

uint32_t kvdb_hash(const char *key, size_t n) {
    const uint64_t m = 0x9E3779B97F4A7C15ull;
    uint64_t h = 0x243F6A8885A308D3ull ^ (static_cast<uint64_t>(n) * m);
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, key, 8);
        h = (h ^ w) * m;
        h ^= h >> 29;
        key += 8;
        n -= 8;
    }
    uint64_t w = 0;
    memcpy(&w, key, n);
    h = (h ^ w) * m;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

// The record at offset holds exactly this key (klen bytes and a NUL).
bool kvdb_key_is(const uint8_t *image, uint64_t offset, const char *key, size_t klen) {
    const uint8_t *r = image + offset;
    const uint64_t start = kvdb_rec_header + rec_capacity(r);
    if (start + klen + 1 > rec_size(r)) return false;
    return memcmp(r + start, key, klen + 1) == 0;
}

const size_t kvdb_no_slot = SIZE_MAX;

size_t index_find(const kvdb_index *ix, const uint8_t *image, const char *key, size_t klen, uint32_t h) {
    if (!ix->slots) return kvdb_no_slot;
    for (size_t i = h & ix->mask;; i = (i + 1) & ix->mask) {
        const kvdb_slot &s = ix->slots[i];
        if (s.offset == KVDB_NO_RECORD) return kvdb_no_slot;
        if (s.hash == h && kvdb_key_is(image, s.offset, key, klen)) return i;
    }
}

// Room for n keys (the table at most half full). 0 or -1 (the index unchanged).
int index_reserve(kvdb_index *ix, size_t n) {
    size_t slots = ix->slots ? ix->mask + 1 : 0;
    if (n <= slots / 2) return 0;
    size_t want = 16;
    while (want / 2 < n) {
        if (want > SIZE_MAX / 2 / sizeof(kvdb_slot)) return -1;
        want *= 2;
    }
    kvdb_slot *table = static_cast<kvdb_slot *>(malloc(want * sizeof(kvdb_slot)));
    if (!table) return -1;
    for (size_t i = 0; i < want; i++) table[i].offset = KVDB_NO_RECORD;
    const size_t mask = want - 1;
    for (size_t i = 0; i < slots; i++) {
        const kvdb_slot &s = ix->slots[i];
        if (s.offset == KVDB_NO_RECORD) continue;
        size_t j = s.hash & mask;
        while (table[j].offset != KVDB_NO_RECORD) j = (j + 1) & mask;
        table[j] = s;
    }
    free(ix->slots);
    ix->slots = table;
    ix->mask = mask;
    return 0;
}

// Adds a key known to be absent; room must have been reserved.
void index_insert(kvdb_index *ix, uint32_t h, uint64_t offset) {
    size_t i = h & ix->mask;
    while (ix->slots[i].offset != KVDB_NO_RECORD) i = (i + 1) & ix->mask;
    ix->slots[i].offset = offset;
    ix->slots[i].hash = h;
    ix->count++;
}

// Empties slot i, moving later entries of its probe run back into the hole.
void index_erase(kvdb_index *ix, size_t i) {
    const size_t mask = ix->mask;
    for (size_t j = i;;) {
        j = (j + 1) & mask;
        const kvdb_slot &s = ix->slots[j];
        if (s.offset == KVDB_NO_RECORD) break;
        const size_t home = s.hash & mask;
        const bool stays = i < j ? (home > i && home <= j) : (home > i || home <= j);
        if (!stays) {
            ix->slots[i] = s;
            i = j;
        }
    }
    ix->slots[i].offset = KVDB_NO_RECORD;
    ix->count--;
}

void index_free(kvdb_index *ix) {
    free(ix->slots);
    *ix = kvdb_index{};
}

// Indexes the records of image[0, end) (a walk that checked their sizes came first): a live record
// enters with its key, a later record of the same key replaces an earlier one. A record whose
// value_len, capacity or final NUL is impossible counts as deleted (value_len 0 in the image only).
// 0 or -1 (no memory).
int index_build(kvdb_index *ix, uint8_t *image, uint64_t end, size_t records) {
    if (index_reserve(ix, records) != 0) return -1;
    for (uint64_t pos = 0; pos < end;) {
        uint8_t *r = image + pos;
        const uint64_t size = rec_size(r);
        const uint64_t cap = rec_capacity(r);
        const uint64_t vlen = rec_value_len(r);
        const bool valid = cap + kvdb_rec_header < size && vlen <= cap + 1 && r[size - 1] == 0;
        if (!valid && vlen != 0) htonlb(r + 8, 0);
        if (valid && vlen != 0) {
            const char *key = rec_key(r);
            const size_t klen = strlen(key);
            const uint32_t h = kvdb_hash(key, klen);
            const size_t i = index_find(ix, image, key, klen, h);
            if (i != kvdb_no_slot) ix->slots[i].offset = pos;
            else index_insert(ix, h, pos);
        }
        pos += size;
    }
    return 0;
}

// ---- image ----

uint64_t kvdb_page_size() {
    static uint64_t page = 0;
    if (!page) {
        long p = sysconf(_SC_PAGESIZE);
        page = p > 0 ? static_cast<uint64_t>(p) : 4096;
    }
    return page;
}

uint64_t kvdb_page_round(uint64_t n) {
    const uint64_t page = kvdb_page_size();
    return n / page * page + (n % page ? page : 0);
}

// Room for n bytes in the image (whole pages). 0 or -1 (the image unchanged).
int kvdb_grow(kvdb *db, uint64_t n) {
    if (n <= db->capacity) return 0;
    const uint64_t cap = kvdb_page_round(n);
    if (cap > SIZE_MAX || cap < n) return -1;
    uint8_t *p = static_cast<uint8_t *>(realloc(db->image, static_cast<size_t>(cap)));
    if (!p) return -1;
    db->image = p;
    db->capacity = cap;
    return 0;
}

// Room for n more dirty offsets, so that a change once made is always listed.
bool kvdb_dirty_reserve(kvdb *db, int32_t n) {
    vec *v = &db->dirty;
    if (v->count + n <= v->capacity) return true;
    const int32_t count = v->count;
    for (int32_t i = 0; i < n; i++)
        if (!vec_add(v, nullptr)) {
            v->count = count;
            return false;
        }
    v->count = count;
    return true;
}

void kvdb_dirty_add(kvdb *db, uint64_t offset) { vec_add(&db->dirty, &offset); }

// ---- write-ahead log ----

struct kvdb_log {
    uint8_t *data = nullptr;
    uint64_t size = 0;
    kvdb_log() = default;
    kvdb_log(const kvdb_log &) = delete;
    kvdb_log &operator=(const kvdb_log &) = delete;
    ~kvdb_log() { free(data); }
};

bool kvdb_log_invalid(int code) {
    return code == KVDB_ERROR_WAL_FILESIZE || code == KVDB_ERROR_WAL_RECORD_SIZE || code == KVDB_ERROR_WAL_RECORD_CRC;
}

// Calls fn(offset, data, n) for each entry of a checked log.
template <typename F> void kvdb_log_each(const kvdb_log *log, F fn) {
    for (uint64_t pos = 0; pos < log->size;) {
        const uint8_t *e = log->data + pos;
        const uint64_t len = ntohllb(e);
        fn(ntohllb(e + 8), e + kvdb_wal_header, len - kvdb_wal_header);
        pos += len;
    }
}

// Reads the whole log and checks every entry before anything is applied: its header and bounds,
// its data's CRC-32, and, for a log that starts with an entry without data, that the log has the
// length that entry gives and, when the entry is sealed, the CRC-32 of the bytes after it (a log
// that a sync wrote over the previous one's, left torn, holds a mix of both). Entries must stay
// within the database file's size plus the log's size.
// 0, or KVDB_ERROR_WAL_FILESIZE, _READ_WAL_FILE, _WAL_RECORD_SIZE, _WAL_RECORD_CRC.
int kvdb_log_load(kvdb *db, kvdb_log *log) {
    const uint64_t n = kvdb_file_size(db->wal_fd);
    if (n < kvdb_wal_header) return KVDB_ERROR_WAL_FILESIZE;
    if (n > SIZE_MAX) return KVDB_ERROR_READ_WAL_FILE;
    log->data = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
    if (!log->data || kvdb_file_read(db->wal_fd, log->data, n, 0) != 0) return KVDB_ERROR_READ_WAL_FILE;
    log->size = n;
    const uint64_t db_size = kvdb_file_size(db->fd);
    const uint64_t limit = db_size + n;
    const uint8_t *p = log->data;
    if (ntohllb(p) == kvdb_wal_header) {
        if (ntohllb(p + 8) != n) return KVDB_ERROR_WAL_RECORD_SIZE;
        if (ntohlb(p + 24) == kvdb_wal_sealed &&
            crc32(p + kvdb_wal_header, static_cast<size_t>(n - kvdb_wal_header)) != ntohlb(p + 20))
            return KVDB_ERROR_WAL_RECORD_CRC;
    }
    for (uint64_t pos = 0; pos < n;) {
        if (n - pos < kvdb_wal_header) return KVDB_ERROR_WAL_RECORD_SIZE;
        const uint8_t *e = p + pos;
        const uint64_t len = ntohllb(e);
        const uint64_t offset = ntohllb(e + 8);
        if (len < kvdb_wal_header || len > n - pos) return KVDB_ERROR_WAL_RECORD_SIZE;
        const uint64_t data_len = len - kvdb_wal_header;
        if (offset > limit || data_len > limit - offset) return KVDB_ERROR_WAL_RECORD_SIZE;
        if (crc32(e + kvdb_wal_header, static_cast<size_t>(data_len)) != ntohlb(e + 16))
            return KVDB_ERROR_WAL_RECORD_CRC;
        pos += len;
    }
    return 0;
}

// Writes a checked log's entries into the database file and fsyncs it. 0, KVDB_ERROR_WRITE_DB_FILE
// or KVDB_ERROR_FSYNC_DB_FILE.
int kvdb_log_apply(kvdb *db, const kvdb_log *log) {
    int rc = 0;
    kvdb_log_each(log, [&](uint64_t offset, const uint8_t *data, uint64_t n) {
        if (rc == 0 && n > 0 && kvdb_file_write(db->fd, data, n, offset) != 0) rc = KVDB_ERROR_WRITE_DB_FILE;
    });
    if (rc == 0 && kvdb_sys_fsync(db->fd) != 0) rc = KVDB_ERROR_FSYNC_DB_FILE;
    return rc;
}

// Truncates the log to 0 bytes; durable: fsynced too (before the database file is replaced, a
// stale log must not come back). 0 or -1.
int kvdb_log_empty(kvdb *db, bool durable) {
    if (db->wal_fd < 0) return 0;
    if (ftruncate(db->wal_fd, 0) != 0) return -1;
    return durable && kvdb_sys_fsync(db->wal_fd) != 0 ? -1 : 0;
}

// Replays a non-empty log: checked whole, applied, emptied. 0 or the failing step's code; a log
// that is invalid is left for the caller to empty, one that could not be applied is kept.
int kvdb_log_restore(kvdb *db, kvdb_log *log) {
    int rc = kvdb_log_load(db, log);
    if (rc == 0) rc = kvdb_log_apply(db, log);
    if (rc == 0) kvdb_log_empty(db, false);
    return rc;
}

// Gathers log bytes and writes them in chunks at the log's position.
struct kvdb_log_writer {
    kvdb *db;
    uint8_t *buf;
    size_t cap;  // bytes of buf: the whole log when it is smaller than one chunk
    size_t len = 0;
    uint64_t pos = 0;
    bool failed = false;

    bool flush() {
        if (!failed && len > 0 && kvdb_file_write(db->wal_fd, buf, len, pos) != 0) failed = true;
        pos += len;
        len = 0;
        return !failed;
    }
    void put(const uint8_t *p, uint64_t n) {
        if (n >= cap) {  // large data goes straight from the image
            if (flush() && kvdb_file_write(db->wal_fd, p, n, pos) != 0) failed = true;
            pos += n;
            return;
        }
        if (len + n > cap) flush();
        memcpy(buf + len, p, static_cast<size_t>(n));
        len += static_cast<size_t>(n);
    }
    void entry(const uint8_t *head, const uint8_t *data, uint64_t n) {
        put(head, kvdb_wal_header);
        if (n > 0) put(data, n);
    }
};

// The header of a log entry of n data bytes with their CRC-32, for offset.
void kvdb_wal_head(uint8_t *h, uint64_t offset, uint64_t n, uint32_t crc) {
    memset(h, 0, kvdb_wal_header);
    htonllb(h, n + kvdb_wal_header);
    htonllb(h + 8, offset);
    htonlb(h + 16, crc);
}

int kvdb_span_cmp(const void *a, const void *b) {
    uint64_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x < y ? -1 : x > y ? 1 : 0;
}

// The dirty records as runs of adjacent records, in file order. 0 or -1 (no memory).
int kvdb_spans(kvdb *db, vec *spans) {
    if (vec_init(spans, sizeof(kvdb_span), 1024) != 0) return -1;
    vec_sort(&db->dirty, kvdb_span_cmp);
    kvdb_span cur{0, 0};
    bool open = false;
    uint64_t prev = 0;
    for (int32_t i = 0; i < db->dirty.count; i++) {
        uint64_t offset;
        memcpy(&offset, vec_at(&db->dirty, i), sizeof offset);
        if (i > 0 && offset == prev) continue;
        prev = offset;
        const uint64_t size = rec_size(db->image + offset);
        if (open && offset == cur.offset + cur.length) {
            cur.length += size;
            continue;
        }
        if (open && !vec_add(spans, &cur)) return -1;
        cur = kvdb_span{offset, size};
        open = true;
    }
    if (open && !vec_add(spans, &cur)) return -1;
    return 0;
}

// Steps of kvdb_replace_file that can fail.
enum { REPLACE_OK, REPLACE_OPEN, REPLACE_WRITE, REPLACE_FSYNC, REPLACE_RENAME, REPLACE_DIR };

// Makes n bytes of data the database file: written to the temp file, fsynced, renamed over the
// path, the directory fsynced. The temp file's descriptor becomes fd once the rename is done (also
// when the directory's fsync then fails: REPLACE_DIR). Before the rename nothing is changed.
int kvdb_replace_file(kvdb *db, const uint8_t *data, uint64_t n) {
    int fd = kvdb_open_fresh(db->temp_path);
    if (fd < 0) return REPLACE_OPEN;
    int step = REPLACE_OK;
    if (n > 0 && kvdb_file_write(fd, data, n, 0) != 0) step = REPLACE_WRITE;
    else if (kvdb_sys_fsync(fd) != 0) step = REPLACE_FSYNC;
    else if (kvdb_sys_rename(db->temp_path.c_str(), db->path.c_str()) != 0) step = REPLACE_RENAME;
    if (step != REPLACE_OK) {
        close(fd);
        unlink(db->temp_path.c_str());
        return step;
    }
    if (db->fd >= 0) close(db->fd);
    db->fd = fd;
    return file_sync_dir_of(db->path.c_str()) == 0 ? REPLACE_OK : REPLACE_DIR;
}

// Writes the whole image as the database file (it went missing, or a repair could not be written
// at open); the log, superseded, is emptied. 0, -1, KVDB_ERROR_WRITE_DB_FILE or _FSYNC_DB_FILE.
int kvdb_rewrite(kvdb *db) {
    const int step = kvdb_replace_file(db, db->image, db->used);
    db->rewrite = step != REPLACE_OK;  // retried whole by the next sync
    if (step == REPLACE_OPEN || step == REPLACE_RENAME) return -1;
    if (step == REPLACE_WRITE) return KVDB_ERROR_WRITE_DB_FILE;
    if (step != REPLACE_OK) return KVDB_ERROR_FSYNC_DB_FILE;
    // The log's entries belong to the old file: they must not come back over the new one.
    if (kvdb_log_empty(db, true) != 0) {
        db->rewrite = true;
        return KVDB_ERROR_FSYNC_WAL_FILE;
    }
    db->wal_applied = true;
    vec_reset(&db->dirty);
    return 0;
}

// Frees everything the handle holds and closes its files, without a sync.
void kvdb_release(kvdb *db) {
    if (db->fd >= 0) close(db->fd);
    if (db->wal_fd >= 0) close(db->wal_fd);
    db->fd = db->wal_fd = -1;
    free(db->image);
    db->image = nullptr;
    db->capacity = db->used = 0;
    index_free(&db->index);
    vec_free(&db->dirty);
    db->path.clear();
    db->temp_path.clear();
    db->wal_path.clear();
    db->bad_path.clear();
    db->ready = false;
    db->rewrite = false;
    db->dir_unsynced = false;
    db->wal_applied = true;
}

// Every byte of p[from, to) is zero.
bool kvdb_zero(const uint8_t *p, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; i++)
        if (p[i]) return false;
    return true;
}

// Copies a damaged file's image to the bad file (skipped when it cannot be opened).
void kvdb_save_bad(kvdb *db, uint64_t size) {
    int fd = kvdb_open_fresh(db->bad_path);
    if (fd < 0) return;
    if (kvdb_file_write(fd, db->image, size, 0) == 0 && kvdb_sys_fsync(fd) == 0) file_sync_dir_of(db->bad_path.c_str());
    close(fd);
}

// Key and value arguments may point into the image, which may move: they are held as offsets
// while it grows.
struct kvdb_arg {
    const uint8_t *ptr;
    uint64_t offset = 0;
    bool inside = false;
    kvdb_arg(const kvdb *db, const void *p) : ptr(static_cast<const uint8_t *>(p)) {
        if (p && db->image && ptr >= db->image && ptr < db->image + db->capacity) {
            inside = true;
            offset = static_cast<uint64_t>(ptr - db->image);
        }
    }
    const uint8_t *get(const kvdb *db) const { return inside ? db->image + offset : ptr; }
};

}  // namespace

// ---- open ----

int kvdb_open(kvdb *db, const char *path, int mode) {
    kvdb_init_errors();
    if (!db || !path || !*path) return KVDB_ERROR_OPEN_PARAMS;
    kvdb_release(db);
    db->closing = false;
    db->path = path;
    db->temp_path = kvdb_work_path(db->path, "temp");
    db->wal_path = kvdb_work_path(db->path, "wal");
    db->bad_path = kvdb_work_path(db->path, "bad");
    unlink(db->temp_path.c_str());
    db->mode = mode;
    if (vec_init(&db->dirty, 8, 1024) != 0) {
        kvdb_release(db);
        return KVDB_ERROR_READ_DB_FILE;
    }
    bool created;
    db->fd = kvdb_open_file(db->path, &created);
    db->dir_unsynced = created;
    if (db->fd < 0) {
        kvdb_release(db);
        return KVDB_ERROR_OPEN_DB_FILE;
    }

    // A log left by an interrupted sync: applied whole when every entry checks out, else dropped
    // whole. One that checks out but cannot be applied stays for the next sync and is laid over
    // the image meanwhile.
    kvdb_log pending;
    bool overlay = false;
    if (mode == KVDB_MODE_WAL) {
        db->wal_fd = kvdb_open_file(db->wal_path, &created, O_NOFOLLOW);
        db->dir_unsynced |= created;
        if (db->wal_fd < 0) {
            kvdb_release(db);
            return KVDB_ERROR_OPEN_WAL_FILE;
        }
        if (kvdb_file_size(db->wal_fd) > 0) {
            const int rc = kvdb_log_restore(db, &pending);
            if (rc == 0 || kvdb_log_invalid(rc)) {
                kvdb_log_empty(db, true);
            } else {
                db->wal_applied = false;
                overlay = rc != KVDB_ERROR_READ_WAL_FILE;
            }
        }
    }

    uint64_t size = kvdb_file_size(db->fd);
    if (size > 0 && (kvdb_grow(db, size) != 0 || kvdb_file_read(db->fd, db->image, size, 0) != 0)) {
        kvdb_release(db);
        return KVDB_ERROR_READ_DB_FILE;
    }
    if (overlay) {
        bool ok = true;
        kvdb_log_each(&pending, [&](uint64_t offset, const uint8_t *data, uint64_t n) {
            if (!ok || kvdb_grow(db, offset + n) != 0) {
                ok = false;
                return;
            }
            if (offset > size) memset(db->image + size, 0, static_cast<size_t>(offset - size));
            memcpy(db->image + offset, data, static_cast<size_t>(n));
            if (offset + n > size) size = offset + n;
        });
        if (!ok) {
            kvdb_release(db);
            return KVDB_ERROR_READ_DB_FILE;
        }
    }

    // Walk 1: where the records end. A size of 0 ends them when only zeros follow; a size cut off
    // by the end of the file, below the header, not a multiple of 4 or past the end of the file,
    // and anything but zeros after a size of 0, is damage.
    uint64_t pos = 0;
    size_t records = 0;
    bool damaged = false;
    while (pos < size) {
        const uint64_t rest = size - pos;
        if (rest < 4) {
            damaged = true;
            break;
        }
        const uint64_t rsize = rec_size(db->image + pos);
        if (rsize == 0) {
            damaged = !kvdb_zero(db->image, pos, size);
            break;
        }
        if (rsize < kvdb_rec_header || rsize % 4 != 0 || rsize > rest) {
            damaged = true;
            break;
        }
        records++;
        pos += rsize;
    }
    db->used = pos;
    if (!damaged && pos < size && !overlay)
        if (ftruncate(db->fd, static_cast<off_t>(pos)) == 0 && mode == KVDB_MODE_WAL) kvdb_sys_fsync(db->fd);

    // Walk 2: the index.
    if (index_build(&db->index, db->image, db->used, records) != 0) {
        kvdb_release(db);
        return KVDB_ERROR_READ_DB_FILE;
    }
    db->ready = true;
    if (!damaged) return 0;

    // Repair: the damaged file goes to the bad file, the records before the damage replace it.
    // When that cannot be written, the store still opens and the next sync writes it whole.
    kvdb_save_bad(db, size);
    if (kvdb_replace_file(db, db->image, db->used) != REPLACE_OK) db->rewrite = true;
    return KVDB_ERROR_BAD_RECORD;
}

bool kvdb_ready(const kvdb *db) { return db && db->ready; }

// ---- operations ----

const char *kvdb_get(kvdb *db, const char *key, size_t *len) {
    if (!db || !db->ready || !key) return nullptr;
    const size_t klen = strlen(key);
    const size_t i = index_find(&db->index, db->image, key, klen, kvdb_hash(key, klen));
    if (i == kvdb_no_slot) {
        if (len) *len = 0;
        return nullptr;
    }
    const uint8_t *r = db->image + db->index.slots[i].offset;
    if (len) *len = rec_value_len(r) - 1;
    return reinterpret_cast<const char *>(r + kvdb_rec_header);
}

int kvdb_exists(kvdb *db, const char *key) {
    if (!db || !db->ready || !key) return 0;
    const size_t klen = strlen(key);
    return index_find(&db->index, db->image, key, klen, kvdb_hash(key, klen)) != kvdb_no_slot;
}

char *kvdb_set(kvdb *db, const char *key, const void *value, int64_t len) {
    if (!db || !db->ready || !key) return nullptr;
    if (value && len <= 0) len = static_cast<int64_t>(strlen(static_cast<const char *>(value))) + 1;
    if (len < 0) return nullptr;
    const size_t klen = strlen(key);
    const uint64_t vlen = static_cast<uint64_t>(len);
    const uint64_t size = rec_fresh_size(vlen, klen);
    if (size > UINT32_MAX) return nullptr;
    if (!kvdb_dirty_reserve(db, 2) || index_reserve(&db->index, db->index.count + 1) != 0) return nullptr;
    const uint32_t h = kvdb_hash(key, klen);
    const size_t slot = index_find(&db->index, db->image, key, klen, h);
    if (slot != kvdb_no_slot) {
        const uint64_t offset = db->index.slots[slot].offset;
        uint8_t *r = db->image + offset;
        if (vlen <= rec_capacity(r)) {
            if (value && vlen > 0) memmove(r + kvdb_rec_header, value, static_cast<size_t>(vlen));
            htonlb(r + 8, static_cast<uint32_t>(vlen + 1));
            kvdb_dirty_add(db, offset);
            return reinterpret_cast<char *>(r + kvdb_rec_header);
        }
    }
    const kvdb_arg key_arg(db, key), value_arg(db, value);
    if (kvdb_grow(db, db->used + size) != 0) return nullptr;
    if (slot != kvdb_no_slot) {
        const uint64_t old = db->index.slots[slot].offset;
        htonlb(db->image + old + 8, 0);
        kvdb_dirty_add(db, old);
    }
    const uint64_t offset = db->used;
    uint8_t *r = db->image + offset;
    rec_make(r, size, reinterpret_cast<const char *>(key_arg.get(db)), klen, value ? value_arg.get(db) : nullptr, vlen);
    db->used += size;
    if (slot != kvdb_no_slot) db->index.slots[slot].offset = offset;
    else index_insert(&db->index, h, offset);
    kvdb_dirty_add(db, offset);
    return reinterpret_cast<char *>(r + kvdb_rec_header);
}

int kvdb_delete(kvdb *db, const char *key) {
    if (!db || !db->ready) return KVDB_ERROR_DB_NOT_READY;
    if (!key) return 0;
    const size_t klen = strlen(key);
    const size_t slot = index_find(&db->index, db->image, key, klen, kvdb_hash(key, klen));
    if (slot == kvdb_no_slot) return 0;
    if (!kvdb_dirty_reserve(db, 1)) return ENOMEM;
    const uint64_t offset = db->index.slots[slot].offset;
    htonlb(db->image + offset + 8, 0);
    index_erase(&db->index, slot);
    kvdb_dirty_add(db, offset);
    return 0;
}

size_t kvdb_count(const kvdb *db) { return db && db->ready ? db->index.count : 0; }

// ---- sync, close, vacuum ----

int kvdb_sync(kvdb *db) {
    if (!db || !db->ready) return KVDB_ERROR_DB_NOT_READY;
    if (db->rewrite || !kvdb_file_exists(db->path.c_str())) return kvdb_rewrite(db);
    uint64_t wal_size = 0;
    if (db->mode == KVDB_MODE_WAL) {
        if (db->wal_fd < 0 || !kvdb_file_exists(db->wal_path.c_str())) {
            if (db->wal_fd >= 0) close(db->wal_fd);
            bool created;
            db->wal_fd = kvdb_open_file(db->wal_path, &created, O_NOFOLLOW);
            db->dir_unsynced |= created;
            db->wal_applied = true;
            if (db->wal_fd < 0) return KVDB_ERROR_OPEN_WAL_FILE;
        }
        wal_size = kvdb_file_size(db->wal_fd);
        if (wal_size > 0 && !db->wal_applied) {
            // An earlier sync stopped between the log and the database file. A log that checks out
            // is completed first (its changes are still listed as dirty, but the database file may
            // be half written); one that cannot be completed stays, and so do the changes.
            kvdb_log pending;
            const int rc = kvdb_log_restore(db, &pending);
            if (rc != 0 && !kvdb_log_invalid(rc)) return rc;
            db->wal_applied = true;
            wal_size = 0;
            if (rc != 0) {
                kvdb_log_empty(db, false);
                if (db->dirty.count == 0) return rc;
            }
        }
    }
    if (db->dirty.count == 0) return 0;

    vec spans{};
    if (kvdb_spans(db, &spans) != 0) {
        vec_free(&spans);
        return ENOMEM;
    }
    int rc = 0;
    if (db->mode == KVDB_MODE_WAL) {
        // The log is written over the previous one (whose entries are all in the database file)
        // and cut to its new length. The lead entry gives that length and seals the log with the
        // CRC-32 of every byte after it, so a log that was not written to its end, or holds a mix
        // of its bytes and the previous one's, is never replayed.
        const size_t count = static_cast<size_t>(spans.count);
        uint32_t *crcs = static_cast<uint32_t *>(malloc(count * sizeof(uint32_t) + 1));
        if (!crcs) {
            vec_free(&spans);
            return ENOMEM;
        }
        uint64_t total = kvdb_wal_header;
        uint32_t seal = 0xFFFFFFFFu;  // CRC-32 register over the bytes after the lead entry
        uint8_t head[kvdb_wal_header];
        for (size_t i = 0; i < count; i++) {
            const kvdb_span *s = static_cast<const kvdb_span *>(vec_at(&spans, static_cast<int32_t>(i)));
            const uint8_t *data = db->image + s->offset;
            crcs[i] = crc32(data, static_cast<size_t>(s->length));
            kvdb_wal_head(head, s->offset, s->length, crcs[i]);
            seal = ~crc32_ex(seal, head, kvdb_wal_header);
            seal = ~crc32_ex(seal, data, static_cast<size_t>(s->length));
            total += kvdb_wal_header + s->length;
        }
        // A small change gets a buffer of its own size, not a whole chunk per sync.
        const size_t cap = total < kvdb_wal_chunk ? static_cast<size_t>(total) : kvdb_wal_chunk;
        kvdb_log_writer w{db, static_cast<uint8_t *>(malloc(cap)), cap};
        if (!w.buf) {
            free(crcs);
            vec_free(&spans);
            return ENOMEM;
        }
        db->wal_applied = false;
        kvdb_wal_head(head, total, 0, 0);
        htonlb(head + 20, ~seal);
        htonlb(head + 24, kvdb_wal_sealed);
        w.entry(head, nullptr, 0);
        for (size_t i = 0; i < count; i++) {
            const kvdb_span *s = static_cast<const kvdb_span *>(vec_at(&spans, static_cast<int32_t>(i)));
            kvdb_wal_head(head, s->offset, s->length, crcs[i]);
            w.entry(head, db->image + s->offset, s->length);
        }
        free(crcs);
        w.flush();
        free(w.buf);
        if (!w.failed && wal_size > total && ftruncate(db->wal_fd, static_cast<off_t>(total)) != 0) w.failed = true;
        if (w.failed) rc = KVDB_ERROR_WRITE_WAL_FILE;
        else if (kvdb_sys_fsync(db->wal_fd) != 0) rc = KVDB_ERROR_FSYNC_WAL_FILE;
        else if (db->dir_unsynced && file_sync_dir_of(db->path.c_str()) != 0) rc = KVDB_ERROR_FSYNC_WAL_FILE;
        else db->dir_unsynced = false;
    }
    for (int32_t i = 0; rc == 0 && i < spans.count; i++) {
        const kvdb_span *s = static_cast<const kvdb_span *>(vec_at(&spans, i));
        if (kvdb_file_write(db->fd, db->image + s->offset, s->length, s->offset) != 0) rc = KVDB_ERROR_WRITE_DB_FILE;
    }
    if (rc == 0 && db->mode == KVDB_MODE_WAL) {
        if (kvdb_sys_fsync(db->fd) != 0) rc = KVDB_ERROR_FSYNC_DB_FILE;
        else db->wal_applied = true;
    }
    vec_free(&spans);
    if (rc == 0) vec_reset(&db->dirty);
    return rc;
}

int kvdb_close(kvdb *db) {
    if (!db) return KVDB_ERROR_DB_NOT_READY;
    db->closing = true;
    if (db->fd < 0) return KVDB_ERROR_DB_NOT_READY;
    const int rc = kvdb_sync(db);
    if (db->wal_fd >= 0) {
        // A log whose entries are all in the database file holds nothing pending.
        const bool pending = !db->wal_applied && kvdb_file_size(db->wal_fd) > 0;
        close(db->wal_fd);
        db->wal_fd = -1;
        if (!pending) unlink(db->wal_path.c_str());
    }
    kvdb_release(db);
    return rc;
}

int kvdb_vacuum(kvdb *db) {
    if (!db || !db->ready) return KVDB_ERROR_DB_NOT_READY;
    // Only a store whose changes all reached the file is compacted: a pending log refers to the
    // old layout.
    int rc = kvdb_sync(db);
    if (rc != 0) return rc;

    // The live records in file order, each made afresh with a tight capacity.
    uint64_t total = 0;
    size_t records = 0;
    auto live = [db](uint64_t pos) {
        const uint8_t *r = db->image + pos;
        if (rec_value_len(r) == 0) return false;
        const char *key = rec_key(r);
        const size_t klen = strlen(key);
        const size_t i = index_find(&db->index, db->image, key, klen, kvdb_hash(key, klen));
        return i != kvdb_no_slot && db->index.slots[i].offset == pos;
    };
    for (uint64_t pos = 0; pos < db->used; pos += rec_size(db->image + pos))
        if (live(pos)) {
            const uint8_t *r = db->image + pos;
            total += rec_fresh_size(rec_value_len(r) - 1, strlen(rec_key(r)));
            records++;
        }
    if (total >= db->used) return 0;

    const uint64_t cap = kvdb_page_round(total);
    uint8_t *image = cap <= SIZE_MAX ? static_cast<uint8_t *>(malloc(static_cast<size_t>(cap ? cap : 1))) : nullptr;
    if (!image) return KVDB_ERROR_WRITE_TEMP_FILE;
    uint64_t out = 0;
    for (uint64_t pos = 0; pos < db->used; pos += rec_size(db->image + pos))
        if (live(pos)) {
            const uint8_t *r = db->image + pos;
            const char *key = rec_key(r);
            const size_t klen = strlen(key);
            const uint64_t vlen = rec_value_len(r) - 1;
            const uint64_t size = rec_fresh_size(vlen, klen);
            rec_make(image + out, size, key, klen, r + kvdb_rec_header, vlen);
            out += size;
        }
    kvdb_index index{};
    if (index_build(&index, image, total, records) != 0) {
        free(image);
        return KVDB_ERROR_WRITE_TEMP_FILE;
    }
    if (db->mode == KVDB_MODE_WAL && kvdb_log_empty(db, true) != 0) {
        free(image);
        index_free(&index);
        return KVDB_ERROR_FSYNC_WAL_FILE;
    }
    const int step = kvdb_replace_file(db, image, total);
    if (step != REPLACE_OK && step != REPLACE_DIR) {
        free(image);
        index_free(&index);
        return step == REPLACE_OPEN  ? KVDB_ERROR_OPEN_TEMP_FILE
            : step == REPLACE_RENAME ? KVDB_ERROR_RENAME_TEMP_FILE
                                     : KVDB_ERROR_WRITE_TEMP_FILE;
    }
    free(db->image);
    db->image = image;
    db->capacity = cap;
    db->used = total;
    index_free(&db->index);
    db->index = index;
    vec_reset(&db->dirty);
    // Renamed but not yet durable: reported, the store works on the new file.
    return step == REPLACE_DIR ? KVDB_ERROR_RENAME_TEMP_FILE : 0;
}
