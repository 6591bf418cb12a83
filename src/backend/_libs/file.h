// File and path helpers: paths beside the executable, lexical normalisation, queries,
// whole-file and block reads and writes, atomic replacement, copies, comparisons and
// change watching; and directory trees: copies, free numbered names, removal of empty
// directories, walks with a callback (flat, recursive, sorted), path lists, sizes and
// comparisons. All paths are NUL-terminated texts; built paths are limited to
// FILE_PATH_MAX - 1 bytes.
//
// Removal never leaves the directory it was given: entries that are symbolic links are
// unlinked, never followed (a link given as the directory itself is followed, as any path
// argument is). Walks do not descend into links either.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

int file_exists(const char *path);          // 1 when the path exists (file or directory)
int file_direxists(const char *path);       // 1 when the path opens as a directory
int file_pathexists(const char *path);      // file_exists or file_direxists
int file_isfile(const char *path);          // 1 for a regular file (links followed)
int file_isdir(const char *path);           // 1 for a directory
int file_type(const char *path);            // 4 directory, 8 anything else, 0 missing
unsigned int file_mode(const char *path);   // stat mode bits, 0 on error
int64_t file_modified(const char *path);    // modification time, seconds; 0 when missing
int64_t file_created(const char *path);     // status-change time, seconds; 0 when missing
uint64_t file_size(const char *path);       // bytes, 0 on error
uint64_t file_fdsize(int fd);               // size of an open descriptor, 0 on error
uint64_t file_size_fd(int fd);              // the same
uint64_t file_freespace(const char *path);  // free bytes of the file system, 0 on error

// ---- reading and writing ----
// Lengths of data to write: a negative length means data is NUL-terminated.

// Whole file; *size (may be NULL) gets its size. nullopt with size 0 for a missing,
// unreadable or empty file and for anything but a regular file (a FIFO, a device, a directory),
// without waiting on it; errno is then the failure's, EISDIR for a directory and EINVAL for other
// files that are not regular (an empty file leaves it alone). The string's c_str() is NUL-terminated.
std::optional<std::string> file_read(const char *path, int64_t *size = nullptr);
std::optional<std::string> file_read_text(const char *path);
// After a file_read that gave nothing (errno cleared before it): the error number when the file is
// there but could not be read, 0 when it is absent (ENOENT, ENOTDIR) or empty.
int file_read_failure(int err);
// The reason a whole-file read or write failed, as text: "not a regular file" for EINVAL (what
// file_read and file_write give for a FIFO or a device), else the system's text.
const char *file_strerror(int err);

// Atomic replacement of a whole file: data goes to a new temporary file in the target's
// directory (mode 0600), is fsynced and renamed over path, then the directory is fsynced.
// A replaced file keeps its permission bits (and, where possible, its owner); a symbolic
// link is followed and its target replaced. Only a regular file is replaced: a FIFO, a device
// or a directory in the way is left alone, without waiting on it. On any failure the old file
// is untouched, the temporary file removed and errno kept from the failing call.
// Returns the length written, or:
//   -1 path or data NULL (errno EINVAL)
//   -2 the target is not a regular file (errno EISDIR for a directory, else EINVAL), or the
//      temporary file cannot be created (e.g. the directory is missing)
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
// path; on success the backup is removed, then the directory synced). Returns the length,
// or:
//   -1 path or data NULL
//   -2 a stale path".tmp" cannot be removed
//   -3 the write fails or is short
//   -4 the temporary file cannot be created
//   -5 a stale path".old" cannot be removed
//   -6 the rename over path fails (path still holds the old content, also linked as path".old")
// A temporary file made by the call is removed on every failure; errno tells the cause.
int64_t file_solid_write(const char *path, const void *data, int64_t len);

// Inserts len bytes at offset of an open file, moving the rest towards the end.
// Returns the final write's result, or -1.
int64_t file_insert_fd(int fd, int64_t offset, const void *data, int64_t len);
// Removes length bytes at offset, moving the rest in pieces of chunk bytes. Returns 0,
// the truncation's result, -1, or the negative open error.
int file_trunc(const char *path, int64_t offset, int64_t length, int64_t chunk);
// Sets the modification time, keeping the access time.
void file_set_modified(const char *path, int64_t seconds);

// fsync of the directory that holds path ("." without a "/"), so that a created, renamed or
// removed name survives a power loss: 0, or -1 (errno). A caller that renames or removes syncs
// before it reports the change done.
int file_sync_dir_of(const char *path);
// Test double: when set, told every directory file_sync_dir_of syncs, just before the fsync.
extern void (*file_on_sync_dir)(const char *dir);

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
// file_mkpath of the part before the last "/": 0 or -1. A path without "/" lies in the working
// directory: 0.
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

// ---- directories ----
// Entry types are those of the directory listing (readdir's d_type; an entry without one is
// looked at with lstat): 4 directory, 8 regular file; a type filter of 0 takes every entry.

#define FILE_TYPE_ANY 0
#define FILE_TYPE_DIR 4
#define FILE_TYPE_FILE 8

// Walk callback: (entry name, full path "dir/name"). A non-zero result stops the walk and
// becomes its result.
typedef std::function<int(const char *name, const char *path)> file_enum_callback;

// Copies a tree: the target is created (0750; an existing directory is accepted), then every
// entry is copied, directories recursively and anything else with file_copy_file and the
// overwrite flag (links are copied as the files they name). Failures of single entries are
// skipped. 0, or the error number when the source cannot be opened or the target made.
int file_copy_dir(const char *src, const char *dst, int overwrite);
// file_copy_dir for a directory source, else file_copy_file.
int file_copy_path(const char *src, const char *dst, int overwrite);
// file_copy_path to dir"/"(file name of src).
int file_copy_to_dir(const char *src, const char *dir, int overwrite);
// The first free name beside path made of its title, a number and its extension, counting on
// from the digits the title ends with: report7.txt gives report8.txt (or report9.txt, ...),
// data gives data1, .profile gives .profile1. nullopt for NULL.
std::optional<std::string> file_next_name(const char *path);
// Copies path (file or tree, no overwrite) to file_next_name(path); the copy's path, or
// nullopt when the copy fails.
std::optional<std::string> file_clone(const char *path);

// Removes, depth first, every directory of the tree that holds no file, the directory itself
// included; entries whose names begin with "." are not counted (and go with their directory).
// Returns the number of files left in the tree (0 when it cannot be opened).
int file_remove_empty_dirs(const char *dir);
// The same for every sub-directory, keeping dir itself: the number of files left.
int file_remove_empty_subdirs(const char *dir);

// Callback for each entry that does not begin with "." and passes the type filter, in
// directory order. The callback's non-zero result, or 0.
int file_enum_ex(const char *dir, int type, const file_enum_callback &cb);
int file_enum(const char *dir, const file_enum_callback &cb);       // every type
int file_enum_file(const char *dir, const file_enum_callback &cb);  // regular files
int file_enum_dir(const char *dir, const file_enum_callback &cb);   // directories
// file_enum_ex, descending into each directory entry after its callback (the filter applies
// first: with FILE_TYPE_FILE only dir's own files are reached).
int file_enum_recursively(const char *dir, int type, const file_enum_callback &cb);

// Orders of the sorted walk.
#define FILE_SORT_NAME_ASC 0
#define FILE_SORT_NAME_DSC 1
#define FILE_SORT_MOD_ASC 2
#define FILE_SORT_MOD_DSC 3
#define FILE_SORT_SIZE_ASC 4
#define FILE_SORT_SIZE_DSC 5
// file_enum_ex with the entries sorted by order (any other order: directory order).
int file_enum_sort_ex(const char *dir, int type, int order, const file_enum_callback &cb);
int file_enum_sort(const char *dir, int order, const file_enum_callback &cb);
int file_enum_file_sort(const char *dir, int order, const file_enum_callback &cb);
int file_enum_dir_sort(const char *dir, int order, const file_enum_callback &cb);
// Orders of two full paths, < 0, 0 or > 0: by name (strcmp), modification time, size.
int file_sort_cb_cstring_cmp_asc(const char *a, const char *b);
int file_sort_cb_cstring_cmp_dsc(const char *a, const char *b);
int file_sort_cb_mod_cmp_asc(const char *a, const char *b);
int file_sort_cb_mod_cmp_dsc(const char *a, const char *b);
int file_sort_cb_size_cmp_asc(const char *a, const char *b);
int file_sort_cb_size_cmp_dsc(const char *a, const char *b);

// Appends the paths of the tree to list in directory order: a directory not beginning with
// "." is listed when dirs is set and always walked; a regular file (hidden ones too) is listed
// when files is set; other entries are skipped.
void file_list_plain_ex(const char *dir, int files, int dirs, std::vector<std::string> *list);
std::vector<std::string> file_list_plain(const char *dir);        // files and directories
std::vector<std::string> file_list_plain_dirs(const char *dir);   // directories only
std::vector<std::string> file_list_plain_files(const char *dir);  // regular files only
void file_list_plain_free(std::vector<std::string> *list);        // empties the list
int file_list_json_tree(void);                                    // 0 (not implemented)

// Sum of the sizes of the tree's regular files (links not followed), also left in
// file_dirsize_total; -1 when the walk fails.
extern uint64_t file_dirsize_total;
int64_t file_dirsize(const char *path);
// 1 when dir cannot be opened or holds nothing but "." and "..", else 0.
int file_dirempty(const char *dir);
// Entries other than "." and ".." (hidden ones included); 0 when it cannot be opened.
int file_dir_count(const char *dir);
// 0 when both trees hold the same names with the same types and file contents; non-zero
// otherwise, also when either or both cannot be opened.
int file_compare_dirs(const char *a, const char *b);
