// File and path helpers.
#include "file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Resolves paths, queries, reads, writes, copies, compares, removes and lists files and
// directories on Linux, largely through POSIX calls. The whole-file writers put the new text into
// a temporary file beside the target, flush it, rename it over the target and then sync the
// directory. The tree walks build on entry_type and join, and the removing ones work through
// directory descriptors instead of paths. Several results live in process-wide buffers or globals
// (the file_here paths, file_sub_path, the change table, file_dirsize_total), so a later call
// overwrites an earlier result and these calls must not overlap between threads.
char file_here_exe_path[FILE_PATH_MAX];
char file_here_path[FILE_PATH_MAX];
// Growable table of the paths watched by file_changed. The table owns each path string;
// file_changes_count entries are in use and file_changes_cap are allocated.
file_change *file_changes;
int file_changes_count;

static int file_changes_cap;
// Backs the pointer returned by file_sub, so a second call replaces the text of the first.
static char file_sub_path[FILE_PATH_MAX];

// Length of a text to write: negative means NUL-terminated.
static size_t data_len(const void *data, int64_t len) {
    // A length of 0 stays 0 and writes nothing; with a negative length the data must end in a NUL.
    return len < 0 ? strlen(static_cast<const char *>(data)) : (size_t)len;
}

// Writes all n bytes, retrying on EINTR and partial writes. Returns the bytes written
// (less than n only on failure, errno set).
static size_t write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, p + done, n - done);
        if (r > 0) {
            done += (size_t)r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            // A write that accepts nothing sets no errno, so EIO is supplied to give callers an
            // error they can report.
            if (r == 0) errno = EIO;
            break;
        }
    }
    return done;
}

// Optional hook, unset at start: file_sync_dir_of calls it with the directory's name just before
// opening that directory.
void (*file_on_sync_dir)(const char *dir) = nullptr;

// Flushes the directory that holds path, because a rename survives a power loss only once the
// directory itself is on disk. "a/b.txt" syncs "a", "b.txt" syncs "." and "/b.txt" syncs "/".
int file_sync_dir_of(const char *path) {
    if (!path) return -1;
    const char *slash = strrchr(path, '/');
    std::string dir = !slash ? std::string(".")
        : slash == path      ? std::string("/")
                             : std::string(path, (size_t)(slash - path));
    if (file_on_sync_dir) file_on_sync_dir(dir.c_str());
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    // close may overwrite errno, so the result of fsync is kept across it.
    int e = errno;
    close(fd);
    errno = e;
    return rc ? -1 : 0;
}

// ---- paths ----

static int read_exe_link(char *out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", (int)getpid());
    memset(out, 0, size);
    // readlink adds no terminating NUL; one byte is held back for the one stored at out[r].
    ssize_t r = readlink(link, out, size - 1);
    if (r < 0) {
        perror("file_exefile readlink error");
        out[0] = 0;
        return -1;
    }
    out[r] = 0;
    return 0;
}

// Joins name to the executable's directory and normalises the result. The directory is looked up
// once and kept in file_here_exe_path. NULL means no name, an unreadable link or a path that is
// too long; an empty string means that ".." climbed above the root. The result stays valid until
// the next call, so callers that keep it must copy it, as errlist does.
const char *file_here(const char *name) {
    if (!name) return nullptr;
    if (!file_here_exe_path[0]) {
        if (read_exe_link(file_here_exe_path, sizeof file_here_exe_path) != 0) return nullptr;
        // Cuts the program's own name off. For a program directly in "/" the cached text becomes
        // empty; the join below still yields "/name", and the link is simply read again on the
        // next call.
        char *slash = strrchr(file_here_exe_path, '/');
        if (slash) *slash = 0;
        else file_here_exe_path[0] = 0;
    }
    size_t dl = strlen(file_here_exe_path), nl = strlen(name);
    if (dl + 1 + nl >= FILE_PATH_MAX) {
        file_here_path[0] = 0;
        return nullptr;
    }
    // Joined in a local buffer first, so name may itself point to the previous result in
    // file_here_path.
    char joined[FILE_PATH_MAX];
    memcpy(joined, file_here_exe_path, dl);
    joined[dl] = '/';
    memcpy(joined + dl + 1, name, nl + 1);
    if (!file_realpath(joined, file_here_path)) file_here_path[0] = 0;
    return file_here_path;
}

// The same lookup as file_here, but the caller gets its own copy. A name that climbs above the
// root gives an empty string, not nullopt.
std::optional<std::string> file_exedir(const char *name) {
    const char *p = file_here(name);
    if (!p) return std::nullopt;
    return std::string(p);
}

// Normalises path into res; false when ".." climbs above the start.
static bool realpath_lexical(const char *path, std::string *res) {
    // Works on the text alone: the file system is not asked and links are not resolved. Each part
    // is a pointer and length into path, and ".." drops the part before it. "/opt/app/../cfg//x/."
    // keeps opt, cfg and x and becomes "/opt/cfg/x"; "a/.." becomes an empty string.
    std::vector<std::pair<const char *, size_t>> parts;
    const char *p = path;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        const char *s = p;
        while (*p && *p != '/') p++;
        size_t n = (size_t)(p - s);
        if (n == 1 && s[0] == '.') continue;
        if (n == 2 && s[0] == '.' && s[1] == '.') {
            // Holds for absolute paths too: "/.." is refused instead of staying at "/" as the
            // kernel would treat it.
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.emplace_back(s, n);
    }
    res->clear();
    if (path[0] == '/') res->push_back('/');
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) res->push_back('/');
        res->append(parts[i].first, parts[i].second);
    }
    return true;
}

// A relative path stays relative: the working directory is not put in front. nullopt stands for
// NULL or for a ".." above the start.
std::optional<std::string> file_realpath(const char *path) {
    if (!path) return std::nullopt;
    std::string r;
    if (!realpath_lexical(path, &r)) return std::nullopt;
    return r;
}

// Variant for a caller's buffer, which needs room for strlen(path) + 1 bytes. The result is built
// in a separate string first, so out may be the same buffer as path.
char *file_realpath(const char *path, char *out) {
    if (!path || !out) return nullptr;
    std::string r;
    if (!realpath_lexical(path, &r)) {
        out[0] = 0;
        return nullptr;
    }
    memcpy(out, r.c_str(), r.size() + 1);  // never longer than path
    return out;
}

// Appends src and returns the address of the new terminating NUL, so a chain of appends can
// continue from there without scanning the text again. dst must have room for both texts; no bound
// is checked.
char *faststrcat(char *dst, const char *src) {
    while (*dst) dst++;
    while ((*dst = *src++)) dst++;
    return dst;
}

// Writes the executable's path to out, which must hold FILE_PATH_MAX bytes, and shortens it to
// "./..." when the program lies below the working directory. With the working directory
// "/opt/app", "/opt/app/bin/x" becomes "./bin/x"; "/opt/app2/x" stays whole because the prefix
// does not end at a "/".
int file_exefile(char *out) {
    if (!out) return -1;
    if (read_exe_link(out, FILE_PATH_MAX) != 0) return -1;
    char cwd[FILE_PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        perror("file_exefile getcwd error");
        return -1;
    }
    size_t n = strlen(cwd);
    // The working directory counts as a prefix only up to a "/" of the path.
    if (n == 1 && cwd[0] == '/') {
        // In "/" the prefix is empty, so the leading "/" of the path is kept and the dot goes in
        // front: "/bin/x" becomes "./bin/x".
        n = 0;
    } else if (strncmp(out, cwd, n) != 0 || out[n] != '/') {
        return 0;
    }
    size_t rest = strlen(out + n);
    // The ranges overlap, hence memmove. The count includes the terminating NUL.
    memmove(out + 1, out + n, rest + 1);
    out[0] = '.';
    return 0;
}

// Cuts the last part off the result of file_exefile, so it can be relative as well: "./bin/x"
// gives "./bin".
int file_exepath(char *out) {
    if (file_exefile(out) != 0) return -1;
    char *slash = strrchr(out, '/');
    if (slash) *slash = 0;
    return 0;
}

// Reads the process's arguments, each ended by a NUL, and returns the number of bytes. buf needs
// size + 1 bytes, because a terminator is stored after up to size bytes read. An unreadable file
// gives 0 and an empty text.
int file_get_cmdline(char *buf, int size) {
    if (!buf || size < 0) return 0;
    buf[0] = 0;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int got = 0;
    while (got < size) {
        ssize_t r = read(fd, buf + got, (size_t)(size - got));
        if (r > 0) got += (int)r;
        else if (r < 0 && errno == EINTR) continue;
        else break;
    }
    close(fd);
    buf[got] = 0;
    return got;
}

// Searches a NUL-separated argument block as filled by file_get_cmdline. With a name, index is
// ignored: for "--port", the argument "--port=80" returns "80", a bare "--port" returns the
// argument itself, and "--ports" does not match. Without a name, the argument at index is
// returned, 0 being the first. The result points into cmdline and lives as long as it.
const char *file_get_arg_value(const char *cmdline, int len, const char *name, int index) {
    if (!cmdline || len <= 0) return nullptr;
    size_t nl = name ? strlen(name) : 0;
    int pos = 0, i = 0;
    while (pos < len) {
        const char *arg = cmdline + pos;
        // Bounded by what is left of the block, since the last argument may lack its NUL when the
        // block was cut off.
        size_t al = strnlen(arg, (size_t)(len - pos));
        if (name) {
            if (al >= nl && strncmp(arg, name, nl) == 0) {
                if (al > nl && arg[nl] == '=') return arg + nl + 1;
                if (al == nl) return arg;
            }
        } else if (i == index) {
            return arg;
        }
        i++;
        // Steps over the argument and its NUL.
        pos += (int)al + 1;
    }
    return nullptr;
}

// Returns a pointer into path, not a copy; a path that ends in "/" gives an empty name.
const char *file_name(const char *path) {
    if (!path) return nullptr;
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

const char *file_ext(const char *path) {
    if (!path) return nullptr;
    const char *d = strrchr(path, '.');
    // No extension is reported as an empty string (the end of path), so the result can be compared
    // without a NULL check. A dot at the very start of path does not count as one.
    if (!d || d == path) return path + strlen(path);
    return d + 1;
}

// nullopt when path has no "/"; a file directly in the root gives an empty string, which is a
// different answer. "a/b/c" gives "a/b".
std::optional<std::string> file_dir(const char *path) {
    if (!path) return std::nullopt;
    const char *s = strrchr(path, '/');
    if (!s) return std::nullopt;
    return std::string(path, (size_t)(s - path));
}

// Shortens the caller's buffer in place, so repeated calls climb one level at a time until NULL:
// "a/b" becomes "a", then the text is emptied.
char *file_parent(char *path) {
    if (!path) return nullptr;
    char *s = strrchr(path, '/');
    if (!s) {
        path[0] = 0;
        return nullptr;
    }
    *s = 0;
    return path;
}

std::optional<std::string> file_parent_copy(const char *path) { return file_dir(path); }

// Cuts the buffer at its last dot: "a.tar.gz" becomes "a.tar". A name whose only dot is its first
// byte becomes empty, unlike in file_next_name, which keeps such a name whole.
char *file_title(char *name) {
    if (!name) return nullptr;
    char *d = strrchr(name, '.');
    if (d) *d = 0;
    return name;
}

std::string file_title_copy(const char *name) {
    if (!name) return std::string();
    const char *d = strrchr(name, '.');
    return d ? std::string(name, (size_t)(d - name)) : std::string(name);
}

// Joins dir and name with one "/" when name does not bring its own. Two dots in a row anywhere in
// name refuse it, so "a..b" is turned down as well as "../b". A NULL dir counts as empty, which
// makes the result start at the root.
std::optional<std::string> file_subpath(const char *dir, const char *name) {
    if (!name || strstr(name, "..")) return std::nullopt;
    std::string r = dir ? dir : "";
    if (name[0] != '/') r.push_back('/');
    r += name;
    if (r.size() >= FILE_PATH_MAX) return std::nullopt;
    return r;
}

const char *file_sub(const char *dir, const char *name) {
    std::optional<std::string> r = file_subpath(dir, name);
    if (!r) return nullptr;
    // file_subpath has already refused results of FILE_PATH_MAX bytes or more, so the text and its
    // NUL fit.
    memcpy(file_sub_path, r->c_str(), r->size() + 1);
    return file_sub_path;
}

int file_exists_in_dir(const char *dir, const char *name) {
    std::optional<std::string> r = file_subpath(dir, name);
    return r ? file_exists(r->c_str()) : 0;
}

// ---- queries ----

int file_exists(const char *path) { return path && access(path, F_OK) == 0 ? 1 : 0; }

// Asks by opening, so a directory that exists but may not be read counts as absent here;
// file_isdir needs no read permission on it.
int file_direxists(const char *path) {
    if (!path) return 0;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

int file_pathexists(const char *path) { return file_exists(path) || file_direxists(path) ? 1 : 0; }

// stat follows links, so a link to a regular file counts as a file and a dangling link as nothing.
int file_isfile(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int file_isdir(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// 4 for a directory and 8 for anything else that exists, FIFOs and devices included; 0 when stat
// fails. The two numbers match the DT_DIR and DT_REG values used by the walks' filters.
int file_type(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    return S_ISDIR(st.st_mode) ? 4 : 8;
}

unsigned int file_mode(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 ? (unsigned int)st.st_mode : 0;
}

int64_t file_modified(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 ? (int64_t)st.st_mtime : 0;
}

// Returns st_ctime, the time of the last change to the inode: a chmod or a write moves it too, so
// it is no birth time.
int64_t file_created(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 ? (int64_t)st.st_ctime : 0;
}

// 0 stands for an empty file as well as for one that cannot be examined; callers who need the
// difference must ask separately.
uint64_t file_size(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 ? (uint64_t)st.st_size : 0;
}

uint64_t file_fdsize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
}

uint64_t file_size_fd(int fd) { return file_fdsize(fd); }

uint64_t file_freespace(const char *path) {
    struct statvfs sv;
    if (!path || statvfs(path, &sv) != 0) return 0;
    // f_bfree is counted in units of f_frsize; multiplying by f_bsize would be wrong where the two
    // differ.
    return (uint64_t)sv.f_frsize * (uint64_t)sv.f_bfree;
}

// ---- reading and writing ----

std::optional<std::string> file_read(const char *path, int64_t *size) {
    // Reads a whole regular file. An empty file also gives nullopt, but without an error being
    // set, so a caller that clears errno first can tell it from a failure with file_read_failure,
    // as errlist_write does.
    if (size) *size = 0;
    if (!path) return std::nullopt;
    // Opened without waiting (a FIFO would wait for a writer), then refused unless regular.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    // These values let file_strerror describe a path that opened well but is no regular file.
    if (ok && !S_ISREG(st.st_mode)) errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (!ok || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return std::nullopt;
    }
    std::string buf;
    buf.resize((size_t)st.st_size);
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = read(fd, &buf[got], buf.size() - got);
        if (r > 0) {
            got += (size_t)r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r == 0) {
            // The file became shorter after fstat; what was read so far is returned, cut to its
            // real length below.
            break;
        } else {
            close(fd);
            return std::nullopt;
        }
    }
    close(fd);
    if (!got) return std::nullopt;
    buf.resize(got);
    if (size) *size = (int64_t)got;
    return buf;
}

std::optional<std::string> file_read_text(const char *path) { return file_read(path, nullptr); }

// Turns the errno left by a file_read without a result into 0 when there was simply nothing to
// read, or into the error otherwise. A path that does not exist gives 0, and so does an empty file
// if errno was cleared before the read.
int file_read_failure(int err) { return err == ENOENT || err == ENOTDIR ? 0 : err; }

// EINVAL is what file_read and file_write_atomic set for a FIFO, socket or device, and the
// system's own text for it would tell the user little.
const char *file_strerror(int err) { return err == EINVAL ? "not a regular file" : strerror(err); }

// Replaces path in one step, so readers see either the old text or the new one. Returns the bytes
// written or a negative stage: -1 arguments, -2 preparing the temporary file, -3 writing, -4
// flushing or closing, -5 renaming, with errno set. On a failure before the rename the old file is
// untouched.
int64_t file_write_atomic(const char *path, const void *data, int64_t len) {
    if (!path || !data || !path[0]) {
        errno = EINVAL;
        return -1;
    }
    size_t n = data_len(data, len);
    std::string target = path;
    struct stat st;
    // A rename would replace the link itself, so the file it points to becomes the target and the
    // link survives. A dangling link has no real path, keeps its own name as the target and is
    // replaced.
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        char *real = realpath(path, nullptr);
        if (real) {
            target = real;
            free(real);
        }
    }
    bool existed = stat(target.c_str(), &st) == 0;
    // Only a regular file is replaced: a FIFO, a device or a directory is left as it is.
    if (existed && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -2;
    }

    size_t slash = target.rfind('/');
    // The temporary file lies in the target's directory because rename cannot cross file systems.
    // "conf/a.json" gives "conf/.a.json." plus six characters chosen by mkostemp;
    // file_remove_leftovers relies on exactly this pattern.
    std::string tmp = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    tmp += '.';
    tmp += slash == std::string::npos ? target : target.substr(slash + 1);
    tmp += ".XXXXXX";
    if (tmp.size() >= FILE_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -2;
    }
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return -2;
    // Held until the file is renamed or removed: file_remove_leftovers leaves a held file alone.
    flock(fd, LOCK_EX);
    int64_t rc = 0;
    if (existed) {
        // The new file is a different inode, so the permission bits and the owner of the old one
        // have to be carried over by hand. A file that did not exist before gets 0600.
        if (fchmod(fd, st.st_mode & 07777) != 0) rc = -2;
        if (!rc && (st.st_uid != geteuid() || st.st_gid != getegid())) {
            if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                // Keep the old owner's access rather than widen it: fall back to 0600.
                fchmod(fd, 0600);
            }
        }
    } else if (fchmod(fd, 0600) != 0) {
        rc = -2;
    }
    if (!rc && write_all(fd, data, n) != n) rc = -3;
    // Must come before the rename: otherwise a crash could leave the final name pointing to a file
    // whose data never reached the disk.
    if (!rc && fsync(fd) != 0) rc = -4;
    int e = errno;
    // Some file systems report a failed write only at close, so this too stops the rename. An
    // earlier error keeps its own code and errno.
    if (close(fd) != 0 && !rc) {
        rc = -4;
        e = errno;
    }
    if (!rc && rename(tmp.c_str(), target.c_str()) != 0) {
        rc = -5;
        e = errno;
    }
    if (rc) {
        unlink(tmp.c_str());
        errno = e;
        return rc;
    }
    // The result is not passed on: the new text is already in place, and only its survival of a
    // crash depends on this step.
    file_sync_dir_of(target.c_str());
    return (int64_t)n;
}

// The letters and digits mkostemp puts in place of "XXXXXX".
static bool temp_suffix(const char *s) {
    for (int i = 0; i < 6; i++) {
        char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return s[6] == 0;
}

// Deletes temporary files that an interrupted file_write_atomic left for path and returns how many
// went. It resolves a link in the same way as the write, so that it looks in the same directory
// for the same base name; the two must change together.
int file_remove_leftovers(const char *path) {
    if (!path || !path[0]) return 0;
    std::string target = path;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {  // the write replaces the link's target
        char *real = realpath(path, nullptr);
        if (real) {
            target = real;
            free(real);
        }
    }
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) return 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    int removed = 0;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        // Each test protects the next: once the base name has matched, the byte after it lies
        // within the string, and temp_suffix stops at the first byte that is no letter or digit,
        // the NUL included.
        if (n[0] != '.' || strncmp(n + 1, base.c_str(), base.size()) != 0 || n[1 + base.size()] != '.' ||
            !temp_suffix(n + 2 + base.size()))
            continue;
        std::string full = dir + "/" + n;
        // Opened without following a link and without waiting, since any kind of entry may bear a
        // matching name.
        int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat fs, now;
        // Only a regular file that no write holds, and still the one that was opened.
        if (fstat(fd, &fs) == 0 && S_ISREG(fs.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            lstat(full.c_str(), &now) == 0 && now.st_ino == fs.st_ino && now.st_dev == fs.st_dev &&
            unlink(full.c_str()) == 0)
            removed++;
        // Closing the descriptor also gives up the lock.
        close(fd);
    }
    closedir(d);
    return removed;
}

// file_write_atomic for paths without ".."; the test is on the plain text, so a name such as
// "a..b" is refused too.
int64_t file_write(const char *path, const void *data, int64_t len) {
    if (!path || !data || strstr(path, "..")) {
        errno = EINVAL;
        return -1;
    }
    return file_write_atomic(path, data, len);
}

// Makes an empty file readable by its owner alone and leaves an existing one as it is. O_EXCL
// settles the race with another process: if that one was first, EEXIST counts as success.
int file_create(const char *path) {
    if (!path || strstr(path, "..")) return -1;
    if (file_exists(path)) return 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? 0 : -1;
    close(fd);
    return 0;
}

// Like file_write, but creates the missing directories above a new file. The result of that step
// is not checked here, because the write then fails and reports it.
int64_t file_save(const char *path, const void *data, int64_t len) {
    if (!path) return -1;
    // The atomic write replaces an existing file without a moment with no file.
    if (!file_exists(path)) file_mkfilepath(path, 0750);
    return file_write(path, data, len);
}

// Adds at the end, creating the file with 0600 if needed. When an error stops the write midway the
// shorter count is returned, and -1 only if nothing was written, so callers must compare the
// result with the length.
int64_t file_append(const char *path, const void *data, int64_t len) {
    if (!path || !data) return -2;
    size_t n = data_len(data, len);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -2;
    size_t w = write_all(fd, data, n);
    int e = errno;
    close(fd);
    if (w != n && w == 0) {
        errno = e;
        return -1;
    }
    return (int64_t)w;
}

// Overwrites bytes in place from offset and keeps the rest, because the file is opened without
// O_TRUNC. An offset beyond the end leaves a gap that reads as zeros. Short writes are reported as
// in file_append.
int64_t file_write_block(const char *path, int64_t offset, const void *data, int64_t len) {
    if (!path || !data || offset < 0) return -1;
    size_t n = data_len(data, len);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (lseek(fd, (off_t)offset, SEEK_SET) < 0) {
        close(fd);
        return -1;
    }
    size_t w = write_all(fd, data, n);
    int e = errno;
    close(fd);
    if (w != n && w == 0) {
        errno = e;
        return -1;
    }
    return (int64_t)w;
}

// Returns the bytes read, fewer than size near the end of the file and 0 at or after it. An error
// after some bytes still returns those bytes; -1 means that none were read.
int64_t file_read_block(const char *path, int64_t offset, void *buf, int64_t size) {
    if (!path || !buf || offset < 0 || size < 0) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (lseek(fd, (off_t)offset, SEEK_SET) < 0) {
        close(fd);
        return -1;
    }
    char *p = static_cast<char *>(buf);
    size_t want = (size_t)size, got = 0;
    while (got < want) {
        ssize_t r = read(fd, p + got, want - got);
        if (r > 0) {
            got += (size_t)r;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r == 0) {
            break;
        } else {
            int e = errno;
            close(fd);
            errno = e;
            return got ? (int64_t)got : -1;
        }
    }
    close(fd);
    return (int64_t)got;
}

// Replaces path through fixed side names: the text goes to path.tmp, the old file is linked as
// path.old, and the rename then takes over path. Unlike file_write_atomic it keeps neither the old
// mode nor the owner, and it replaces a link itself. Returns the length, or a negative code for
// the step that failed.
int64_t file_solid_write(const char *path, const void *data, int64_t len) {
    if (!path || !data || !path[0]) return -1;
    size_t n = data_len(data, len);
    std::string tmp = std::string(path) + ".tmp";
    std::string old = std::string(path) + ".old";
    struct stat st;
    // O_EXCL below refuses an existing name, so a temporary file left from an interrupted run has
    // to go first.
    if (lstat(tmp.c_str(), &st) == 0 && unlink(tmp.c_str()) != 0) return -2;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_SYNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -4;
    bool ok = write_all(fd, data, n) == n && fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = e;
        return -3;
    }
    if (lstat(path, &st) == 0) {
        // Backup by a second link: path itself stays in place until the rename replaces it.
        if (lstat(old.c_str(), &st) == 0 && unlink(old.c_str()) != 0) {
            e = errno;
            unlink(tmp.c_str());
            errno = e;
            return -5;
        }
        (void)link(path, old.c_str());
    }
    if (rename(tmp.c_str(), path) != 0) {
        e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -6;
    }
    // The backup matters only until the rename has succeeded. If the process stops before this
    // line, path.old remains and the next call removes it.
    unlink(old.c_str());
    file_sync_dir_of(path);
    return (int64_t)n;
}

// Inserts data at offset by first moving the tail up by n bytes. The descriptor must be open for
// reading and writing, and not in append mode, where writes would ignore the seeks. With size 10,
// offset 4 and n 3, bytes 4 to 9 move to 7 to 12 and the data fills 4 to 6. An offset at or after
// the end moves nothing.
int64_t file_insert_fd(int fd, int64_t offset, const void *data, int64_t len) {
    if (fd < 0 || !data || offset < 0) return -1;
    size_t n = data_len(data, len);
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    int64_t size = (int64_t)st.st_size;
    if (offset < size && n > 0) {
        const size_t piece = 1048576;
        std::vector<char> buf(piece);
        int64_t pos = size;
        // Goes from the end towards offset: moving upwards from the front would overwrite bytes
        // that have not been read yet.
        while (pos > offset) {
            size_t c = (size_t)(pos - offset < (int64_t)piece ? pos - offset : (int64_t)piece);
            pos -= (int64_t)c;
            if (lseek(fd, (off_t)pos, SEEK_SET) < 0) return -1;
            ssize_t r = read(fd, buf.data(), c);
            if (r != (ssize_t)c) return -1;
            if (lseek(fd, (off_t)(pos + (int64_t)n), SEEK_SET) < 0) return -1;
            if (write_all(fd, buf.data(), c) != c) return -1;
        }
    }
    if (lseek(fd, (off_t)offset, SEEK_SET) < 0) return -1;
    ssize_t w = write(fd, data, n);
    return (int64_t)w;
}

// Cuts length bytes out at offset by moving the tail down and shortening the file. With size 10,
// offset 2 and length 3, bytes 5 to 9 move to 2 to 6 and the file ends at 7. A range that reaches
// past the end changes nothing and returns 0.
int file_trunc(const char *path, int64_t offset, int64_t length, int64_t chunk) {
    if (!path || offset < 0 || length < 0) return -1;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    int64_t size = (int64_t)st.st_size;
    if (size < offset + length) {
        close(fd);
        return 0;
    }
    if (chunk <= 0) chunk = 65536;
    int64_t remain = size - offset - length;
    // Keeps the buffer no larger than the tail that has to be moved.
    if (chunk > remain && remain > 0) chunk = remain;
    std::vector<char> buf(remain > 0 ? (size_t)chunk : 1);
    int64_t from = offset + length, to = offset;
    // The target lies before the source, so going forwards is the order that reads each byte
    // before it is overwritten.
    while (remain > 0) {
        size_t c = (size_t)(remain < chunk ? remain : chunk);
        if (pread(fd, buf.data(), c, (off_t)from) != (ssize_t)c || pwrite(fd, buf.data(), c, (off_t)to) != (ssize_t)c) {
            close(fd);
            return -1;  // the file is left as far as the move got, not truncated
        }
        from += (int64_t)c;
        to += (int64_t)c;
        remain -= (int64_t)c;
    }
    int r = ftruncate(fd, (off_t)(size - length));
    close(fd);
    return r;
}

void file_set_modified(const char *path, int64_t seconds) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return;
    struct timespec ts[2];
    // utimensat sets both times, so the access time is handed back as it was.
    ts[0] = st.st_atim;
    ts[1].tv_sec = (time_t)seconds;
    ts[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path, ts, 0);
}

// A plain rename: an existing target file is replaced, and a move to another file system fails.
int file_move(const char *from, const char *to) { return from && to && rename(from, to) == 0 ? 0 : -1; }

int file_remove_file(const char *path) { return path && remove(path) == 0 ? 0 : -1; }

// rmdir accepts only an empty directory, so the contents go first; if that fails, the directory
// stays with whatever was not yet removed.
int file_remove_dir(const char *path) {
    if (!path) return -1;
    int r = file_remove_dir_content(path);
    if (r) return r;
    return rmdir(path);
}

// Type of a directory entry (DT_DIR, DT_REG, DT_LNK, ...), looked up without following a link
// when the listing does not tell it. DT_UNKNOWN when it cannot be found.
static unsigned char entry_type(DIR *d, const struct dirent *e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    // Converts the file type bits of st_mode to the DT_ numbering of the listing.
    return (unsigned char)IFTODT(st.st_mode);
}

static bool dot_or_dotdot(const char *name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

// Opens the entry name of the open directory dirfd as a directory, never through a link.
static int open_subdir(int dirfd, const char *name) {
    return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes every entry of the open directory dfd (taken over and closed). Sub-directories are
// reached by descriptor without following links, so the walk cannot leave the tree even when
// an entry is replaced by a link meanwhile. 0 or -1 at the first failure.
static int remove_content_at(int dfd) {
    // From here the stream owns dfd and closedir closes it; only when fdopendir fails must it be
    // closed by hand. Each level of the recursion holds one descriptor open.
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return -1;
    }
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        if (dot_or_dotdot(e->d_name)) continue;
        if (entry_type(d, e) == DT_DIR) {
            int sub = open_subdir(dirfd(d), e->d_name);
            rc = sub < 0 ? -1 : remove_content_at(sub);
            if (!rc) rc = unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
        } else {
            rc = unlinkat(dirfd(d), e->d_name, 0);
        }
        if (rc) break;
    }
    closedir(d);
    return rc ? -1 : 0;
}

int file_remove_dir_content(const char *path) {
    if (!path) return -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    return remove_content_at(fd);
}

// lstat makes a link to a directory count as a link: the link is removed and the directory behind
// it keeps its contents.
int file_remove(const char *path) {
    if (!path) return -1;
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) return file_remove_dir(path);
    return file_remove_file(path);
}

// Mode for new directories: 0 means 0750; every read bit brings its search bit.
static mode_t dir_mode(mode_t mode) {
    if (!mode) return 0750;
    mode &= 07777;
    // Shifting the read bits right by two lands on the search bits: 0640 has the read bits 0440,
    // which give 0110, so the result is 0750. Without search permission a readable directory could
    // be listed but not entered.
    mode |= (mode & 0444) >> 2;
    return mode;
}

// An existing directory is a success, whether it was there before or another process made it
// meanwhile, and a link to one counts too. Otherwise the errno of mkdir is restored, since stat
// may have changed it.
static int mkdir_one(const char *p, mode_t mode) {
    if (mkdir(p, mode) == 0) return 0;
    int e = errno;
    struct stat st;
    if (stat(p, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    errno = e;
    return -1;
}

// Creates dir and its missing parents, giving the same mode to each new one. "a/b/c" makes "a",
// "a/b" and then "a/b/c"; directories made before a failure remain.
int file_mkpath(const char *dir, mode_t mode) {
    if (!dir) return -1;
    mode = dir_mode(mode);
    size_t n = strlen(dir);
    if (!n || !strcmp(dir, ".") || !strcmp(dir, "/")) return 0;
    if (n >= FILE_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char buf[FILE_PATH_MAX];
    memcpy(buf, dir, n + 1);
    // Starts at 1 so that a leading "/" is not cut to an empty path; the second of two slashes is
    // skipped since its prefix has already been made.
    for (size_t i = 1; i < n; i++) {
        if (buf[i] != '/' || buf[i - 1] == '/') continue;
        buf[i] = 0;
        int r = mkdir_one(buf, mode);
        buf[i] = '/';
        if (r) return -1;
    }
    return mkdir_one(buf, mode);
}

// Creates the directories above a file, not the file itself: for "a/b/x.txt" it makes "a" and
// "a/b".
int file_mkfilepath(const char *path, mode_t mode) {
    if (!path) return -1;
    const char *s = strrchr(path, '/');
    if (!s || s == path) return 0;  // in the working directory, or in "/"
    std::string dir(path, (size_t)(s - path));
    return file_mkpath(dir.c_str(), mode);
}

int file_mksubpath(const char *dir, const char *sub, mode_t mode) {
    if (!dir || !sub) return -1;
    std::string p = std::string(dir) + "/" + sub;
    return file_mkpath(p.c_str(), mode);
}

// Copies the contents of a regular file into a new file with mode 0600; the source's mode, owner
// and times are not carried over. An existing dst, even a dangling link, is refused without
// overwrite. Returns 0 or -1.
int file_copy_file(const char *src, const char *dst, int overwrite) {
    if (!src || !dst) return -1;
    struct stat st;
    if (lstat(dst, &st) == 0) {
        if (!overwrite) return -1;
        if (unlink(dst) != 0) return -1;
    }
    // Non-blocking open: a FIFO or device in a tree being copied must not hang the copy.
    int in = open(src, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return -1;
    bool stated = fstat(in, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        int e = stated ? EINVAL : errno;
        close(in);
        errno = e;
        return -1;
    }
    int out = open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        close(in);
        errno = e;
        return -1;
    }
    int rc = 0;
    off_t off = 0;
    // sendfile moves off forward itself, so a retry after a signal or a short transfer continues
    // where the last one ended. The loop aims at the size seen at the start, so data added to the
    // source later is not copied.
    while (!rc && off < st.st_size) {
        off_t left = st.st_size - off;
        size_t c = left > (off_t)2147483647 ? (size_t)2147483647 : (size_t)left;
        ssize_t r = sendfile(out, in, &off, c);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) rc = -1;
        if (r == 0) break;  // the source shrank
    }
    int e = errno;
    close(in);
    if (close(out) != 0 && !rc) {
        rc = -1;
        e = errno;
    }
    if (rc) {
        // Removes the incomplete copy, so that it cannot be taken for a whole file.
        unlink(dst);
        errno = e;
    }
    return rc;
}

// Orders two files: by size first, then by the first differing byte, as -1, 0 or 1. A file that
// cannot be opened sorts before one that can, and two such files count as equal. The static
// buffers are shared by all calls, so only one comparison may run at a time.
int file_compare_files(const char *a, const char *b) {
    static char ba[65536], bb[65536];
    FILE *fa = a ? fopen(a, "rb") : nullptr;
    FILE *fb = b ? fopen(b, "rb") : nullptr;
    int rc = 0;
    if (!fa || !fb) {
        rc = !fa && !fb ? 0 : fa ? 1 : -1;
    } else {
        uint64_t sa = file_fdsize(fileno(fa)), sb = file_fdsize(fileno(fb));
        if (sa != sb) {
            rc = sa > sb ? 1 : -1;
        } else {
            for (;;) {
                size_t na = fread(ba, 1, sizeof ba, fa);
                size_t nb = fread(bb, 1, sizeof bb, fb);
                if (nb < na) {
                    rc = 1;
                    break;
                }
                if (nb > na) {
                    rc = -1;
                    break;
                }
                if (!na) break;
                int c = memcmp(ba, bb, na);
                if (c) {
                    rc = c > 0 ? 1 : -1;
                    break;
                }
            }
        }
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return rc;
}

// Forgets the watched paths but keeps the array and its capacity for reuse; file_change_free
// releases that too.
void file_change_init(void) {
    for (int i = 0; i < file_changes_count; i++) free(file_changes[i].path);
    file_changes_count = 0;
}

void file_change_free(void) {
    file_change_init();
    free(file_changes);
    file_changes = nullptr;
    file_changes_cap = 0;
}

// Returns 1 when the size or modification time of path differs from the previous call, and
// remembers the new values. A path seen for the first time starts at 0 and 0, so an existing file
// normally counts as changed and a missing one does not. A later deletion brings the values back
// to 0 and is reported once. A change within the same second that keeps the size goes unnoticed.
int file_changed(const char *path) {
    if (!path) return 0;
    file_change *c = nullptr;
    for (int i = 0; i < file_changes_count; i++)
        if (!strcmp(file_changes[i].path, path)) {
            c = &file_changes[i];
            break;
        }
    if (!c) {
        if (file_changes_count == file_changes_cap) {
            int cap = file_changes_cap ? file_changes_cap * 2 : 8;
            void *p = realloc(file_changes, (size_t)cap * sizeof *file_changes);
            if (!p) return 0;
            file_changes = static_cast<file_change *>(p);
            file_changes_cap = cap;
        }
        char *copy = strdup(path);
        if (!copy) return 0;
        c = &file_changes[file_changes_count++];
        c->path = copy;
        // A fresh entry holds what a missing file yields below, which makes the first comparison
        // work without a special case.
        c->size = 0;
        c->modified = 0;
    }
    struct stat st;
    uint64_t size = 0;
    int64_t mod = 0;
    if (stat(path, &st) == 0) {
        size = (uint64_t)st.st_size;
        mod = (int64_t)st.st_mtime;
    }
    if (size == c->size && mod == c->modified) return 0;
    c->size = size;
    c->modified = mod;
    return 1;
}

// ---- directories ----

uint64_t file_dirsize_total;

static std::string join(const char *dir, const char *name) {
    std::string p = dir;
    p += '/';
    p += name;
    return p;
}

// Entry type as the walks' filters see it: 4 directory, 8 regular file, other DT_ values.
static bool type_passes(int filter, unsigned char type) { return filter == 0 || type == filter; }

// Copies src into dst; root is the top target, which is never copied into itself.
static int copy_dir(const char *src, const char *dst, int overwrite, const struct stat *root) {
    DIR *d = opendir(src);
    // The error numbers returned here are positive, while file_copy_file returns -1, so callers of
    // file_copy_path should test for nonzero.
    if (!d) return errno ? errno : EIO;
    struct stat target;
    if (mkdir(dst, 0750) != 0) {
        int e = errno;
        // An existing directory is accepted and merged into; anything else under that name ends
        // the copy.
        if (e != EEXIST || stat(dst, &target) != 0 || !S_ISDIR(target.st_mode)) {
            closedir(d);
            return e == EEXIST ? ENOTDIR : e;
        }
    }
    // Only the top call gets here without a root. It points to this frame's target, which outlives
    // the nested calls that receive it.
    if (!root) root = stat(dst, &target) == 0 ? &target : nullptr;
    while (struct dirent *e = readdir(d)) {
        if (dot_or_dotdot(e->d_name)) continue;
        std::string from = join(src, e->d_name), to = join(dst, e->d_name);
        if (entry_type(d, e) == DT_DIR) {
            struct stat st;
            // Needed when the target lies inside the source: copying "a" to "a/b" creates "a/b"
            // before "a" is listed, and the walk would otherwise descend into its own output.
            // Device and inode identify it however the path is spelled.
            if (root && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == root->st_dev &&
                st.st_ino == root->st_ino)
                continue;
            copy_dir(from.c_str(), to.c_str(), overwrite, root);
        } else {
            file_copy_file(from.c_str(), to.c_str(), overwrite);
        }
    }
    closedir(d);
    return 0;
}

int file_copy_dir(const char *src, const char *dst, int overwrite) {
    if (!src || !dst) return EINVAL;
    return copy_dir(src, dst, overwrite, nullptr);
}

int file_copy_path(const char *src, const char *dst, int overwrite) {
    if (!src || !dst) return -1;
    return file_isdir(src) ? file_copy_dir(src, dst, overwrite) : file_copy_file(src, dst, overwrite);
}

// Keeps the last part of the path as the name: "a/x.txt" copied to "b" becomes "b/x.txt".
int file_copy_to_dir(const char *src, const char *dir, int overwrite) {
    if (!src || !dir) return -1;
    return file_copy_path(src, join(dir, file_name(src)).c_str(), overwrite);
}

// Finds the next free name by counting up the number at the end of the title: "d/report9.txt"
// gives "d/report10.txt" if that is free, else 11, and "notes" gives "notes1". Leading zeros are
// lost, so "a007.txt" leads to "a8.txt". The name is not reserved, so another process may still
// take it.
std::optional<std::string> file_next_name(const char *path) {
    if (!path) return std::nullopt;
    const char *name = file_name(path);
    std::string prefix(path, (size_t)(name - path));  // the folder with its "/", or ""
    // A name whose only "." is its first byte has no extension and stays whole.
    const char *dot = strrchr(name, '.');
    bool has_dot = dot && dot != name;
    std::string title = has_dot ? std::string(name, (size_t)(dot - name)) : std::string(name);
    std::string ext = has_dot ? std::string(dot + 1) : std::string();
    size_t stem = title.size();
    while (stem && title[stem - 1] >= '0' && title[stem - 1] <= '9') stem--;
    unsigned long long n = stem < title.size() ? strtoull(title.c_str() + stem, nullptr, 10) : 0;
    title.resize(stem);
    for (;;) {
        n++;
        std::string cand = prefix + title + std::to_string(n);
        if (!ext.empty()) cand += "." + ext;
        struct stat st;
        // lstat also sees a dangling link, which an ordinary existence test would report as a free
        // name.
        if (lstat(cand.c_str(), &st) != 0 && !file_pathexists(cand.c_str())) return cand;
    }
}

std::optional<std::string> file_clone(const char *path) {
    // Copies without overwrite, so a file that appeared under the chosen name in the meantime is
    // refused, not replaced.
    std::optional<std::string> name = file_next_name(path);
    if (!name || file_copy_path(path, name->c_str(), 0) != 0) return std::nullopt;
    return name;
}

// Counts the files below the entries of d that do not begin with ".", removing (by
// descriptor, links never followed) every sub-directory that holds none.
static int prune_entries(DIR *d);

// prune_entries of the open directory dfd (taken over); when it holds no file, its remaining
// (hidden) entries are removed too, so that the caller can remove the directory.
static int prune_at(int dfd) {
    DIR *d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return 0;
    }
    int total = prune_entries(d);
    if (!total) {
        // d has been read to its end, and remove_content_at closes the descriptor it gets. A fresh
        // one for the same directory starts at the first entry and leaves d usable.
        int again = openat(dirfd(d), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (again >= 0) remove_content_at(again);
    }
    closedir(d);
    return total;
}

static int prune_entries(DIR *d) {
    int total = 0;
    while (struct dirent *e = readdir(d)) {
        // Hidden entries do not count as content: a directory that holds nothing but ".cache" is
        // treated as empty and goes together with it.
        if (e->d_name[0] == '.') continue;
        if (entry_type(d, e) != DT_DIR) {
            total++;
            continue;
        }
        int sub = open_subdir(dirfd(d), e->d_name);
        if (sub < 0) continue;
        int n = prune_at(sub);
        if (!n) unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
        total += n;
    }
    return total;
}

// Returns the number of files found that are not hidden. With 0, dir itself is removed as well,
// which file_remove_empty_subdirs does not do.
int file_remove_empty_dirs(const char *dir) {
    if (!dir) return 0;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int total = prune_at(fd);
    if (!total) rmdir(dir);
    return total;
}

int file_remove_empty_subdirs(const char *dir) {
    DIR *d = dir ? opendir(dir) : nullptr;
    if (!d) return 0;
    int total = prune_entries(d);
    closedir(d);
    return total;
}

// Passes the name and full path of each entry that is not hidden and fits the filter to cb. A
// nonzero result from cb stops the walk at every level and becomes the return value; a directory
// that cannot be opened gives 0, like a completed walk. Both strings are valid only during the
// callback.
static int enum_walk(const char *dir, int type, bool recursive, const file_enum_callback &cb) {
    if (!dir || !cb) return 0;
    DIR *d = opendir(dir);
    if (!d) return 0;
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        unsigned char t = entry_type(d, e);
        if (!type_passes(type, t)) continue;
        std::string path = join(dir, e->d_name);
        rc = cb(e->d_name, path.c_str());
        // A directory is reported before its contents, and is entered only if it passed the filter
        // and cb returned 0 for it. Links to directories have another type and are not entered.
        if (!rc && recursive && t == DT_DIR) rc = enum_walk(path.c_str(), type, true, cb);
        if (rc) break;
    }
    closedir(d);
    return rc;
}

int file_enum_ex(const char *dir, int type, const file_enum_callback &cb) { return enum_walk(dir, type, false, cb); }
int file_enum(const char *dir, const file_enum_callback &cb) { return file_enum_ex(dir, FILE_TYPE_ANY, cb); }
int file_enum_file(const char *dir, const file_enum_callback &cb) { return file_enum_ex(dir, FILE_TYPE_FILE, cb); }
int file_enum_dir(const char *dir, const file_enum_callback &cb) { return file_enum_ex(dir, FILE_TYPE_DIR, cb); }

int file_enum_recursively(const char *dir, int type, const file_enum_callback &cb) {
    return enum_walk(dir, type, true, cb);
}

int file_sort_cb_cstring_cmp_asc(const char *a, const char *b) { return strcmp(a, b); }
int file_sort_cb_cstring_cmp_dsc(const char *a, const char *b) { return strcmp(b, a); }

// Compares instead of subtracting, because a 64-bit difference could lose its sign when cut to
// int.
static int order_of(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }
static int order_of(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Reads the times from disk at each comparison; a file that has vanished counts as 0 and sorts as
// the oldest.
int file_sort_cb_mod_cmp_asc(const char *a, const char *b) { return order_of(file_modified(a), file_modified(b)); }
int file_sort_cb_mod_cmp_dsc(const char *a, const char *b) { return order_of(file_modified(b), file_modified(a)); }
int file_sort_cb_size_cmp_asc(const char *a, const char *b) { return order_of(file_size(a), file_size(b)); }
int file_sort_cb_size_cmp_dsc(const char *a, const char *b) { return order_of(file_size(b), file_size(a)); }

// Collects the matching entries first and calls cb after the directory is closed, so cb may add or
// remove files there without disturbing the listing. order picks a comparison from the table
// below, 0 to 5; any other value leaves the order of the directory. A nonzero result from cb ends
// the calls and is returned.
int file_enum_sort_ex(const char *dir, int type, int order, const file_enum_callback &cb) {
    if (!dir || !cb) return 0;
    DIR *d = opendir(dir);
    if (!d) return 0;
    // One pass: full paths, each with the offset of its name.
    std::vector<std::pair<std::string, size_t>> found;
    // join adds exactly one "/", so the name begins right after dir and that slash; with dir
    // "logs" it starts at offset 5.
    size_t name_at = strlen(dir) + 1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || !type_passes(type, entry_type(d, e))) continue;
        found.emplace_back(join(dir, e->d_name), name_at);
    }
    closedir(d);
    static int (*const orders[])(const char *, const char *) = {
        file_sort_cb_cstring_cmp_asc, file_sort_cb_cstring_cmp_dsc, file_sort_cb_mod_cmp_asc,
        file_sort_cb_mod_cmp_dsc,     file_sort_cb_size_cmp_asc,    file_sort_cb_size_cmp_dsc,
    };
    if (order >= 0 && order < (int)(sizeof orders / sizeof orders[0])) {
        auto cmp = orders[order];
        // Stable, so entries with equal times or sizes keep the order in which they were listed.
        std::stable_sort(found.begin(), found.end(),
                         [cmp](const auto &x, const auto &y) { return cmp(x.first.c_str(), y.first.c_str()) < 0; });
    }
    for (const auto &f : found) {
        int rc = cb(f.first.c_str() + f.second, f.first.c_str());
        if (rc) return rc;
    }
    return 0;
}

int file_enum_sort(const char *dir, int order, const file_enum_callback &cb) {
    return file_enum_sort_ex(dir, FILE_TYPE_ANY, order, cb);
}
int file_enum_file_sort(const char *dir, int order, const file_enum_callback &cb) {
    return file_enum_sort_ex(dir, FILE_TYPE_FILE, order, cb);
}
int file_enum_dir_sort(const char *dir, int order, const file_enum_callback &cb) {
    return file_enum_sort_ex(dir, FILE_TYPE_DIR, order, cb);
}

// Appends full paths below dir to list, which is not cleared first. Hidden directories are neither
// listed nor entered, while hidden regular files are listed. Sub-directories are walked even when
// dirs is 0. Links and other special entries are left out.
void file_list_plain_ex(const char *dir, int files, int dirs, std::vector<std::string> *list) {
    if (!dir || !list) return;
    DIR *d = opendir(dir);
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        unsigned char t = entry_type(d, e);
        if (t == DT_DIR) {
            if (e->d_name[0] == '.') continue;
            std::string path = join(dir, e->d_name);
            if (dirs) list->push_back(path);
            file_list_plain_ex(path.c_str(), files, dirs, list);
        } else if (t == DT_REG && files) {
            list->push_back(join(dir, e->d_name));
        }
    }
    closedir(d);
}

static std::vector<std::string> list_plain(const char *dir, int files, int dirs) {
    std::vector<std::string> list;
    list.reserve(16);
    file_list_plain_ex(dir, files, dirs, &list);
    return list;
}

std::vector<std::string> file_list_plain(const char *dir) { return list_plain(dir, 1, 1); }
std::vector<std::string> file_list_plain_dirs(const char *dir) { return list_plain(dir, 0, 1); }
std::vector<std::string> file_list_plain_files(const char *dir) { return list_plain(dir, 1, 0); }

void file_list_plain_free(std::vector<std::string> *list) {
    // Swapping with an empty vector gives the memory back, which clear would keep as spare
    // capacity.
    if (list) std::vector<std::string>().swap(*list);
}

int file_list_json_tree(void) { return 0; }

static int file_dirsize_iterator(const char *, const struct stat *st, int type, struct FTW *) {
    // nftw passes no caller data to its callback, so the sum goes through the global total.
    if (type == FTW_F) file_dirsize_total += (uint64_t)st->st_size;
    return 0;
}

// Adds up the sizes of the files below path, without following links, or returns -1 when the walk
// fails. The global total is reset at the start, so two calls must not run at once.
int64_t file_dirsize(const char *path) {
    file_dirsize_total = 0;
    if (!path || nftw(path, file_dirsize_iterator, 1, FTW_PHYS) != 0) return -1;
    return (int64_t)file_dirsize_total;
}

// Entries other than "." and "..", counting at most up to limit (0: all). -1 when the
// directory cannot be opened.
static int count_entries(const char *dir, int limit) {
    DIR *d = dir ? opendir(dir) : nullptr;
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (dot_or_dotdot(e->d_name)) continue;
        // n is at least 1 at this test, so a limit of 0 never matches and all entries are counted.
        if (++n == limit) break;
    }
    closedir(d);
    return n;
}

// Stops at the first entry instead of counting them all. A directory that cannot be opened gives
// -1 and is therefore reported as empty.
int file_dirempty(const char *dir) { return count_entries(dir, 1) <= 0 ? 1 : 0; }

int file_dir_count(const char *dir) {
    int n = count_entries(dir, 0);
    return n < 0 ? 0 : n;
}

// Returns 0 when both trees hold the same names with the same contents, else nonzero. The first
// loop compares each entry of a with its partner in b; the second needs only to look for names
// that exist in b alone, or are a directory there and something else in a.
int file_compare_dirs(const char *a, const char *b) {
    DIR *da = a ? opendir(a) : nullptr;
    DIR *db = b ? opendir(b) : nullptr;
    // Directories that cannot be opened, on either side or both, are not equal.
    int rc = da && db ? 0 : 1;
    while (!rc && da) {
        struct dirent *e = readdir(da);
        if (!e) break;
        if (dot_or_dotdot(e->d_name)) continue;
        std::string pa = join(a, e->d_name), pb = join(b, e->d_name);
        if (entry_type(da, e) == DT_DIR) {
            rc = file_compare_dirs(pa.c_str(), pb.c_str());
        } else {
            struct stat st;
            // A directory in b under the name of a file in a is a difference by itself; it is
            // settled before file_compare_files would try to read it.
            rc = lstat(pb.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : file_compare_files(pa.c_str(), pb.c_str());
        }
    }
    while (!rc && db) {
        struct dirent *e = readdir(db);
        if (!e) break;
        if (dot_or_dotdot(e->d_name)) continue;
        std::string pa = join(a, e->d_name);
        struct stat st;
        bool there = lstat(pa.c_str(), &st) == 0;
        if (!there || (entry_type(db, e) == DT_DIR && !S_ISDIR(st.st_mode))) rc = 1;
    }
    if (da) closedir(da);
    if (db) closedir(db);
    return rc;
}
