// The key/value store's open: fuzzer-made database and log files are loaded (a log left by an
// interrupted sync replayed or dropped, damage cut off), then a change is synced and the store
// opened again, which must then find nothing damaged.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvdb.h"

static std::string dir;

static void put(const std::string &path, const uint8_t *data, size_t n) {
    unlink(path.c_str());
    if (n == 0) return;  // no file at all
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    if (write(fd, data, n) != (ssize_t)n) abort();
    close(fd);
}

static void remove_dir(void) {
    for (const char *name : {"db.kvdb", "db.wal", "db.temp", "db.bad"}) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A memory file system where there is one: the store syncs its directory.
    char tmpl[] = "/dev/shm/fuzz_kvdb.XXXXXX";
    char tmpl2[] = "/tmp/fuzz_kvdb.XXXXXX";
    char *made = mkdtemp(tmpl);
    if (!made) made = mkdtemp(tmpl2);
    if (!made) abort();
    dir = made;
    atexit(remove_dir);
    kvdb_init_errors();
    // Every file write of the store is real, but fsync is not needed for the fuzzer.
    kvdb_sys_fsync = [](int) { return 0; };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Two bytes give the database file's length; the rest after it is the log.
    if (size < 2 || size > (1u << 20)) return 0;
    size_t db_len = ((size_t)data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
    if (db_len > size) db_len = size;
    std::string path = dir + "/db.kvdb";
    put(path, data, db_len);
    put(dir + "/db.wal", data + db_len, size - db_len);
    unlink((dir + "/db.bad").c_str());
    {
        kvdb db;
        int r = kvdb_open(&db, path.c_str(), KVDB_MODE_WAL);
        if (kvdb_ready(&db)) {
            size_t len = 0;
            kvdb_get(&db, "key", &len);
            kvdb_count(&db);
            if (!kvdb_set(&db, "fuzz", "value", 5)) abort();
            kvdb_delete(&db, "a");
            if (kvdb_sync(&db) != 0) abort();
        }
        kvdb_close(&db);
        (void)r;
    }
    {
        kvdb db;
        int r = kvdb_open(&db, path.c_str(), KVDB_MODE_WAL);
        if (kvdb_ready(&db)) {
            // What this store wrote itself opens clean and holds the change.
            if (r != 0) abort();
            size_t len = 0;
            const char *v = kvdb_get(&db, "fuzz", &len);
            if (!v || len != 5 || memcmp(v, "value", 5) != 0) abort();
        }
        kvdb_close(&db);
    }
    return 0;
}
