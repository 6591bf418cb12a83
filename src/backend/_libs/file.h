// File and path helpers: paths beside the executable, lexical normalisation, queries,
// whole-file and block reads and writes, atomic replacement, copies, comparisons and
// change watching. All paths are NUL-terminated texts; built paths are limited to
// FILE_PATH_MAX - 1 bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#define FILE_PATH_MAX 4096

// Directory of the executable (filled by the first successful file_here) and the
// static result of file_here.
extern char file_here_exe_path[FILE_PATH_MAX];
extern char file_here_path[FILE_PATH_MAX];

// One watched path of file_changed.
struct file_change {
  char *path;        // owned (malloc)
  uint64_t size;     // bytes, as last seen
  int64_t modified;  // seconds, as last seen
};
extern file_change *file_changes;
extern int file_changes_count;

// ---- paths ----

// name resolved against the executable's directory and normalised (an absolute name
// too ends up below it). Static text, overwritten by the next call; "" when name climbs
// above "/"; NULL for a NULL name or when the executable's path cannot be read.
const char *file_here(const char *name);
// A copy of file_here(name); nullopt where file_here gives NULL.
std::optional<std::string> file_exedir(const char *name);

// Lexical normalisation: empty and "." parts dropped, ".." removes the previous part.
// nullopt for a NULL path or a ".." with nothing before it. No file-system access.
std::optional<std::string> file_realpath(const char *path);
// The same into out (at least strlen(path) + 1 bytes). Returns out, or NULL (out then
// holds "" unless out itself is NULL).
char *file_realpath(const char *path, char *out);

// Appends src to dst; returns the new end of dst, for chained appends.
char *faststrcat(char *dst, const char *src);

// Executable's path into out (FILE_PATH_MAX bytes); a working-directory prefix becomes
// ".". Returns 0 or -1 (message on stderr).
int file_exefile(char *out);
// file_exefile cut at the last "/". Returns 0 or -1.
int file_exepath(char *out);

// Up to size bytes of /proc/self/cmdline into buf (size + 1 bytes), NUL added.
// Returns the bytes read, 0 when it cannot be read.
int file_get_cmdline(char *buf, int size);
// In a NUL-separated argument buffer: with a name, the value after "name=" of the first
// such argument, or the argument equal to name itself; without a name, argument number
// index. NULL when there is none.
const char *file_get_arg_value(const char *cmdline, int len, const char *name, int index);

// After the last "/" (the whole path without one). NULL for NULL.
const char *file_name(const char *path);
// After the last "." ("" when there is none or it is the first byte); NULL for NULL.
const char *file_ext(const char *path);
// The part before the last "/"; nullopt when there is none.
std::optional<std::string> file_dir(const char *path);
// Cuts path at its last "/" and returns it; without "/" path becomes "" and NULL is
// returned.
char *file_parent(char *path);
// A copy cut at the last "/"; nullopt when there is none.
std::optional<std::string> file_parent_copy(const char *path);
// Cuts name at its last "." and returns it.
char *file_title(char *name);
// A copy cut at the last "." ("" for NULL).
std::string file_title_copy(const char *name);
// dir + "/" + name ("/" left out when name begins with "/"); nullopt when name is NULL,
// contains "..", or the result would not fit FILE_PATH_MAX. A NULL dir counts as "".
std::optional<std::string> file_subpath(const char *dir, const char *name);
// The same into a static buffer (overwritten by the next call), or NULL.
const char *file_sub(const char *dir, const char *name);
// file_exists of file_subpath(dir, name): 1 or 0.
int file_exists_in_dir(const char *dir, const char *name);

// ---- queries (a NULL path gives 0) ----

int file_exists(const char *path);      // 1 when the path exists (file or directory)
int file_direxists(const char *path);   // 1 when the path opens as a directory
int file_pathexists(const char *path);  // file_exists or file_direxists
int file_isfile(const char *path);      // 1 for a regular file (links followed)
int file_isdir(const char *path);       // 1 for a directory
int file_type(const char *path);        // 4 directory, 8 anything else, 0 missing
unsigned int file_mode(const char *path);  // stat mode bits, 0 on error
int64_t file_modified(const char *path);   // modification time, seconds; 0 when missing
int64_t file_created(const char *path);    // status-change time, seconds; 0 when missing
uint64_t file_size(const char *path);      // bytes, 0 on error
uint64_t file_fdsize(int fd);              // size of an open descriptor, 0 on error
uint64_t file_size_fd(int fd);             // the same
uint64_t file_freespace(const char *path); // free bytes of the file system, 0 on error

// ---- reading and writing ----
// Lengths of data to write: a negative length means data is NUL-terminated.

// Whole file; *size (may be NULL) gets its size. nullopt with size 0 for a missing,
// unreadable or empty file. The string's c_str() is NUL-terminated.
std::optional<std::string> file_read(const char *path, int64_t *size = nullptr);
std::optional<std::string> file_read_text(const char *path);

// Atomic replacement of a whole file: data goes to a new temporary file in the target's
// directory (mode 0600), is fsynced and renamed over path, then the directory is fsynced.
// A replaced file keeps its permission bits (and, where possible, its owner); a symbolic
// link is followed and its target replaced. On any failure the old file is untouched, the
// temporary file removed and errno kept from the failing call.
// Returns the length written, or:
//   -1 path or data NULL (errno EINVAL)
//   -2 the temporary file cannot be created (e.g. the directory is missing)
//   -3 the write fails or is short
//   -4 fsync of the temporary file fails
//   -5 the rename over path fails
int64_t file_write_atomic(const char *path, const void *data, int64_t len);
// Removes what atomic writes of path left behind when they were cut short (a killed
// process): regular files named "." + the file's name + "." + six letters or digits in
// its directory (of the target when path is a symbolic link), except those a write in
// progress holds. Returns how many were removed.
int file_remove_leftovers(const char *path);

// Whole-file write: -1 when path or data is NULL or path contains ".." anywhere (nothing
// is touched); otherwise file_write_atomic and its results.
int64_t file_write(const char *path, const void *data, int64_t len);
// Creates an empty file (mode 0600) unless it exists: 0, or -1 (NULL, "..", failure).
int file_create(const char *path);
// file_write after removing an existing file or creating the missing directories (0750).
int64_t file_save(const char *path, const void *data, int64_t len);
// Appends in one write (created 0600): bytes written, or -2 when it cannot be opened.
int64_t file_append(const char *path, const void *data, int64_t len);
// Writes at offset without truncating (created 0600): bytes written, or -1.
int64_t file_write_block(const char *path, int64_t offset, const void *data, int64_t len);
// Reads up to size bytes at offset: bytes read, or -1.
int64_t file_read_block(const char *path, int64_t offset, void *buf, int64_t size);

// Crash-safe replacement through path".tmp" (O_SYNC), keeping path in place at every
// moment (the old file is hard-linked to path".old" and the temporary file renamed over
// path; the backup is removed on success). Returns the length, or:
//   -1 path or data NULL
//   -2 a stale path".tmp" cannot be removed
//   -3 the write fails or is short (the temporary file stays until the next call)
//   -4 the temporary file cannot be created
//   -5 a stale path".old" cannot be removed
//   -6 the rename over path fails (path still holds the old content)
int64_t file_solid_write(const char *path, const void *data, int64_t len);

// Inserts len bytes at offset of an open file, moving the rest towards the end.
// Returns the final write's result, or -1.
int64_t file_insert_fd(int fd, int64_t offset, const void *data, int64_t len);
// Removes length bytes at offset, moving the rest in pieces of chunk bytes. Returns 0,
// the truncation's result, -1, or the negative open error.
int file_trunc(const char *path, int64_t offset, int64_t length, int64_t chunk);
// Sets the modification time, keeping the access time.
void file_set_modified(const char *path, int64_t seconds);

int file_move(const char *from, const char *to);  // rename: 0 or -1
int file_remove_file(const char *path);           // remove: 0 or -1
// The directory's content, then the directory. 0 or the first failure.
int file_remove_dir(const char *path);
// Every entry of the directory (links are not followed). 0 or the first failure.
int file_remove_dir_content(const char *path);
// A directory (not a link to one) with file_remove_dir, anything else file_remove_file.
int file_remove(const char *path);

// Creates the directory and its missing parents. mode 0 means 0750; a read bit without
// its search bit gets the search bit. 0 or -1.
int file_mkpath(const char *dir, mode_t mode);
// file_mkpath of the part before the last "/": 0 or -1 (also when there is no "/").
int file_mkfilepath(const char *path, mode_t mode);
// file_mkpath of dir"/"sub.
int file_mksubpath(const char *dir, const char *sub, mode_t mode);

// Copies one file (kernel sendfile) to a new target created 0600. An existing target
// gives -1 unless overwrite, which removes it first. 0 or -1.
int file_copy_file(const char *src, const char *dst, int overwrite);
// 0 equal (or both unreadable); 1 / -1 when only a / only b opens, a / b is larger, or
// else the sign of the first differing byte (a minus b).
int file_compare_files(const char *a, const char *b);

// Watch table of file_changed.
void file_change_init(void);
void file_change_free(void);
// 1 when the path's size or modification time differs from the last call for it (the
// first call for an existing file gives 1), else 0.
int file_changed(const char *path);
