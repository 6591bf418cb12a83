// Embedded key/value store in one file, held whole in memory.
//
// The file has no header: it is a sequence of records from offset 0, all integers unsigned 32-bit
// big-endian:
//
//   0   size             length of the whole record, a multiple of 4
//   4   value_capacity   bytes reserved for the value
//   8   value_len        value length + 1; 0 marks a deleted record
//   12  value            value bytes, then zeros up to the capacity
//   12 + value_capacity  key text and its NUL, the NUL being the record's last byte
//
// A size of 0 followed only by zero bytes ends the records. Lookups go through an in-memory hash
// index from key to record offset; changes are made in memory and listed as dirty, and kvdb_sync
// writes them. In mode KVDB_MODE_WAL a sync first writes the changed byte runs with their CRC-32
// to the write-ahead log and fsyncs it, then writes the database file, fsyncs it and empties the
// log; an interrupted sync is completed (or, when its log is incomplete, dropped whole) at the
// next open. Between syncs the log keeps the last sync's entries (replaying them changes nothing);
// it is emptied at open and deleted at close. Work files beside the database ("db.kvdb" gives
// db.temp, db.wal and db.bad; a path without the ".kvdb" ending gets ".temp", ".wal", ".bad"
// appended): the compaction and repair target, the log, and the copy of a damaged database file.
// None is opened through a symbolic link; the temp and bad files are made afresh each time.
//
// Log entry (integers big-endian): 8 bytes length (32 + n), 8 bytes offset in the database file,
// 4 bytes CRC-32 of the data, 12 zero bytes, n data bytes. A log that this module writes starts
// with an entry without data whose offset is the length of the whole log and whose reserved bytes
// seal it: bytes 20-23 the CRC-32 of every byte after that entry, bytes 24-27 the value 1 (logs
// written before the seal have zeros there and are checked by their length alone). So a log cut
// at an entry boundary, or left as a mix of one sync's log written over the previous one's, is
// recognised as incomplete and dropped whole.
//
// A kvdb record must be constructed (a global, or `kvdb db;`), not zero-filled: a store that was
// never opened has fd -1.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vec.h"

#define KVDB_ERROR_OPEN_PARAMS 3600       // kvdb_open without a handle or a path
#define KVDB_ERROR_OPEN_DB_FILE 3601      // the database file cannot be opened or created
#define KVDB_ERROR_OPEN_WAL_FILE 3602     // the log cannot be opened (registered under no name)
#define KVDB_ERROR_READ_DB_FILE 3603      // reading the database file into memory failed
#define KVDB_ERROR_BAD_RECORD 3604        // damaged database file: copied to the bad file, repaired
#define KVDB_ERROR_DB_NOT_READY 3605      // the store is not open
#define KVDB_ERROR_WRITE_WAL_FILE 3606    // writing the log failed
#define KVDB_ERROR_FSYNC_WAL_FILE 3607    // fsync of the log failed
#define KVDB_ERROR_WAL_FILESIZE 3608      // the log is shorter than one entry header
#define KVDB_ERROR_READ_WAL_FILE 3609     // reading the log failed
#define KVDB_ERROR_WAL_RECORD_SIZE 3610   // a log entry is cut short, too short or out of bounds
#define KVDB_ERROR_WAL_RECORD_CRC 3611    // the CRC-32 of a log entry's data does not match
#define KVDB_ERROR_WRITE_DB_FILE 3612     // writing the database file failed
#define KVDB_ERROR_FSYNC_DB_FILE 3613     // fsync of the database file failed
#define KVDB_ERROR_WRITE_TEMP_FILE 3614   // compaction cannot write the temp file
#define KVDB_ERROR_RENAME_TEMP_FILE 3615  // compaction cannot rename the temp file over the database
#define KVDB_ERROR_OPEN_TEMP_FILE 3616    // compaction cannot open the temp file

#define KVDB_MODE_WAL 1  // write-ahead log with fsync; any other mode: direct writes, no fsync

// Registers 3600-3616 except 3602 (every kvdb_open does it first).
void kvdb_init_errors(void);

// One slot of the index: the offset of a live record (KVDB_NO_RECORD: empty slot) and the 32-bit
// hash of its key.
struct kvdb_slot {
    uint64_t offset;
    uint32_t hash;
};
#define KVDB_NO_RECORD UINT64_MAX

// Open addressing with linear probing, at most half full.
struct kvdb_index {
    kvdb_slot *slots;  // mask + 1 slots, or NULL
    size_t mask;
    size_t count;  // live keys
};

// A run of adjacent changed records.
struct kvdb_span {
    uint64_t offset;
    uint64_t length;
};

struct kvdb {
    std::string path;                           // the database file
    std::string temp_path, wal_path, bad_path;  // work files
    int fd = -1;                                // database file; -1 while not open
    int wal_fd = -1;                            // the log (mode KVDB_MODE_WAL); -1 while not open
    kvdb_index index{};
    uint8_t *image = nullptr;     // the file's records in memory
    uint64_t capacity = 0;        // bytes allocated for image (whole pages)
    uint64_t used = 0;            // bytes of image that hold records; new records go here
    vec dirty{0, 0, 8, nullptr};  // uint64_t offsets of records changed since the last sync
    int mode = 0;
    bool ready = false;         // open and usable
    bool closing = false;       // set by kvdb_close
    bool rewrite = false;       // the file on disk needs rewriting whole (a repair could not be written)
    bool dir_unsynced = false;  // a file was created: its directory entry is synced by the next sync
    bool wal_applied = true;    // every entry of the log is in the database file (nothing pending)
};

// Opens (creating it with mode 0600 when missing) the store at path: completes or drops a log left
// by an interrupted sync, loads and indexes the file. 0; KVDB_ERROR_OPEN_PARAMS, _OPEN_DB_FILE,
// _OPEN_WAL_FILE, _READ_DB_FILE (not ready); KVDB_ERROR_BAD_RECORD: the file was damaged, copied
// to the bad file and cut before the first damaged record; the store is ready with the records
// before it. A handle that is still open is released first (without a sync).
int kvdb_open(kvdb *db, const char *path, int mode);
bool kvdb_ready(const kvdb *db);
// The value of a live key inside the image; *len (when given) its length. NULL when not ready or
// for a NULL key (*len untouched), or when the key is not live (*len = 0). Valid until the next
// kvdb_set that appends, kvdb_vacuum or kvdb_close.
const char *kvdb_get(kvdb *db, const char *key, size_t *len);
// 1 when the key is live, else 0.
int kvdb_exists(kvdb *db, const char *key);
// Stores len bytes of value under key; with a value and len <= 0 the value is a text stored with
// its NUL. A NULL value reserves len bytes (new records are zero-filled) for the caller to fill
// through the result. A value that fits the record's capacity is replaced in place, else the old
// record is marked deleted and a new one appended. Returns the stored value inside the image, or
// NULL when not ready, for a NULL key, a negative length without value, a record too large for the
// format, or when memory runs out (nothing changed). value and key may point into the image.
char *kvdb_set(kvdb *db, const char *key, const void *value, int64_t len);
// Marks the key's record deleted. 0 (also when the key is not live), KVDB_ERROR_DB_NOT_READY, or
// ENOMEM (nothing changed).
int kvdb_delete(kvdb *db, const char *key);
// Live keys; 0 when not ready.
size_t kvdb_count(const kvdb *db);
// Writes every record changed since the last sync. 0; KVDB_ERROR_DB_NOT_READY; -1 (a missing
// database file cannot be made again); _OPEN_WAL_FILE, _WRITE_WAL_FILE, _FSYNC_WAL_FILE,
// _WRITE_DB_FILE, _FSYNC_DB_FILE; a log code 3608-3613 of a pending log. A failed sync keeps the
// changed records listed, so the next sync writes them again.
int kvdb_sync(kvdb *db);
// Syncs, releases the store and deletes an empty log. The sync's result, or KVDB_ERROR_DB_NOT_READY
// when the database file is not open.
int kvdb_close(kvdb *db);
// Compacts the file (deleted records dropped, values' capacities made tight) through the temp file
// when that makes it smaller. 0; KVDB_ERROR_DB_NOT_READY; the failed sync's code; _OPEN_TEMP_FILE,
// _WRITE_TEMP_FILE, _RENAME_TEMP_FILE (the store stays on the old file, unchanged), _FSYNC_WAL_FILE.
int kvdb_vacuum(kvdb *db);

// System calls through which the store writes, syncs (fdatasync by default) and renames its files;
// tests replace them to inject failures and crashes. Directories are synced with fsync itself.
extern ssize_t (*kvdb_sys_pwrite)(int fd, const void *buf, size_t n, off_t offset);
extern int (*kvdb_sys_fsync)(int fd);
extern int (*kvdb_sys_rename)(const char *from, const char *to);
