#include "ns_http_static.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "err.h"
#include "file.h"
#include "sha1.h"

uint64_t ns_http_stat_memcache_size = 0;

// ---- module state --------------------------------------------------------------------------

// What a gzip copy was made from: the file's state just before it was compressed.
struct copy_source {
    uint64_t dev, ino;
    int64_t size;
    int64_t mtime_ns, ctime_ns;
};

static bool started = false;
static std::string cache_dir;  // gzip copy directory
static bool cache_exists = false;
static std::string scratch;  // ns_http_file's result
static std::unordered_map<std::string, memcache_entry *> memcache;
static std::unordered_map<std::string, copy_source> copies;  // copy path -> its source

// Files kept open for serving, so that a file asked for again costs no open and close: used
// while the path still names the very file that was opened (same device, inode, size,
// modification and change times), which the request's own stat tells. A descriptor handed to
// the output queue counts as a reference; a file that went stale or made room is closed once
// its last reference is back. A path found missing closes its file at once; files not asked
// for during OPEN_IDLE_MS are closed at the next file served (a removed file gives its space
// back).
struct open_file {
    std::string path;
    int fd;
    uint64_t dev, ino;
    int64_t size, mtime_ns, ctime_ns;
    uint32_t refs;
    bool listed;    // in open_by_path
    uint64_t used;  // ns_clock of the last use
};
static std::unordered_map<std::string, open_file *> open_by_path;
static std::unordered_map<int, open_file *> open_by_fd;
static const size_t OPEN_FILES_MAX = 32;
static const uint64_t OPEN_IDLE_MS = 10000;
static uint64_t last_sweep = 0;

static int64_t ns_of(const struct timespec &ts) { return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec; }

// Paths under the root known to be missing, with the state of the directory that would hold
// them: while that directory is unchanged, the name is still missing and the fallback directory
// is looked at without a failing stat first. Only misses that the fallback then served are
// kept, and only while the directory's times lie some seconds back (a change within the same
// tick of a coarse file-system clock could leave them equal).
struct dir_mark {
    uint64_t dev, ino;
    int64_t mtime_ns, ctime_ns;
};
static std::unordered_map<std::string, dir_mark> misses;
static const size_t MISSES_MAX = 1024;

static copy_source source_of(const struct stat &st) {
    copy_source s;
    s.dev = (uint64_t)st.st_dev;
    s.ino = (uint64_t)st.st_ino;
    s.size = (int64_t)st.st_size;
    s.mtime_ns = ns_of(st.st_mtim);
    s.ctime_ns = ns_of(st.st_ctim);
    return s;
}

static bool same_source(const copy_source &a, const copy_source &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

static bool same_file(const open_file *f, const struct stat &st) {
    return f->dev == (uint64_t)st.st_dev && f->ino == (uint64_t)st.st_ino && f->size == (int64_t)st.st_size &&
        f->mtime_ns == ns_of(st.st_mtim) && f->ctime_ns == ns_of(st.st_ctim);
}

static void forget_file(open_file *f) {
    if (f->listed) {
        open_by_path.erase(f->path);
        f->listed = false;
    }
    if (f->refs) return;
    open_by_fd.erase(f->fd);
    close(f->fd);
    delete f;
}

// A descriptor of the file at path, whose status st the caller has just taken, for the output
// queue (given back through release_file); -1 when it cannot be opened.
static int take_file(const char *path, const struct stat &st) {
    uint64_t now = ns_clock();
    if (now - last_sweep >= 1000) {
        last_sweep = now;
        std::vector<open_file *> idle;
        for (auto &kv : open_by_path)
            if (now - kv.second->used >= OPEN_IDLE_MS) idle.push_back(kv.second);
        for (open_file *f : idle) forget_file(f);
    }
    auto it = open_by_path.find(path);
    if (it != open_by_path.end()) {
        open_file *f = it->second;
        if (same_file(f, st)) {
            f->refs++;
            f->used = now;
            return f->fd;
        }
        forget_file(f);
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat fst;
    // Kept only when what was opened is what the stat saw (else it is used once and closed).
    if (fstat(fd, &fst) != 0 || (uint64_t)fst.st_ino != (uint64_t)st.st_ino || fst.st_dev != st.st_dev) return fd;
    if (open_by_path.size() >= OPEN_FILES_MAX) forget_file(open_by_path.begin()->second);
    open_file *f = new open_file{path,
                                 fd,
                                 (uint64_t)st.st_dev,
                                 (uint64_t)st.st_ino,
                                 (int64_t)st.st_size,
                                 ns_of(st.st_mtim),
                                 ns_of(st.st_ctim),
                                 1,
                                 true,
                                 now};
    open_by_path[f->path] = f;
    open_by_fd[fd] = f;
    return fd;
}

static bool release_file(int fd) {
    auto it = open_by_fd.find(fd);
    if (it == open_by_fd.end()) return false;
    open_file *f = it->second;
    if (f->refs) f->refs--;
    if (!f->refs && !f->listed) forget_file(f);
    return true;
}

// The file at path is gone (or is no file): its kept descriptor goes too.
static void forget_path(const std::string &path) {
    auto it = open_by_path.find(path);
    if (it != open_by_path.end()) forget_file(it->second);
}

static void give_back(int fd) {
    if (!release_file(fd)) close(fd);
}

static void forget_files(void) {
    std::vector<open_file *> all;
    for (auto &kv : open_by_path) all.push_back(kv.second);
    for (open_file *f : all) forget_file(f);
}

static void free_entry(memcache_entry *e) {
    if (!e) return;
    free(e->path);
    free(e->data);
    free(e);
}

void ns_http_static_init(void) {
    started = true;
    const char *dir = ns_http_param_gzip_cache_dir;
    if (!dir) dir = file_here("cache");
    cache_dir = dir && *dir ? dir : "cache";
    copies.clear();
    if (ns_http_param_gzip_cache_enabled) {
        struct stat st;
        // A link is removed as a link: what it points to is not touched.
        if (lstat(cache_dir.c_str(), &st) == 0) file_remove(cache_dir.c_str());
    }
    cache_exists = file_isdir(cache_dir.c_str()) == 1;
}

void ns_http_static_free(void) {
    for (auto &kv : memcache) free_entry(kv.second);
    memcache.clear();
    ns_http_stat_memcache_size = 0;
    copies.clear();
    misses.clear();
    forget_files();
    std::string().swap(scratch);
    std::string().swap(cache_dir);
    cache_exists = false;
    started = false;
}

// ns_http_init starts the module; this covers serving after a direct ns_http_static_free.
static void start(void) {
    if (!started) ns_http_static_init();
}

// ns_http_init and ns_http_free start and end the module.
static const ns_http_static_ops static_ops = {ns_http_static_init, ns_http_static_free, release_file};

static struct static_register {
    static_register() { ns_http_static_layer = &static_ops; }
} static_register_instance;

// ---- MIME types ----------------------------------------------------------------------------

static const struct {
    const char *ext;
    const char *type;
} MIME[] = {
    {"htm", "text/html; charset=UTF-8"},
    {"html", "text/html; charset=UTF-8"},
    {"js", "application/x-javascript"},
    {"css", "text/css"},
    {"ico", "image/x-icon"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"tiff", "image/tiff"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"bmp", "image/x-ms-bmp"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain; charset=UTF-8"},
    {"log", "text/plain; charset=UTF-8"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"xml", "text/xml"},
    {"rss", "application/rss+xml"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/x-m4a"},
    {"ra", "audio/x-realaudio"},
    {"3gpp", "video/3gpp"},
    {"3gp", "video/3gp"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"flv", "video/x-flv"},
    {"m4v", "video/x-m4v"},
    {"mng", "video/x-mng"},
    {"asx", "video/x-ms-asf"},
    {"asf", "video/x-ms-asf"},
    {"wmv", "video/x-ms-wmv"},
    {"avi", "video/x-msvideo"},
    {"map", "text/html; charset=windows-1251"},
};

const char *ns_http_get_mime_type(const char *ext) {
    if (ext)
        for (const auto &m : MIME)
            if (strcmp(m.ext, ext) == 0) return m.type;
    return "application/octet-stream";
}

// The text after the last "." of the path ("" without one).
static const char *extension_of(const char *path) {
    const char *dot = strrchr(path, '.');
    return dot ? dot + 1 : "";
}

// ext is one of the comma-separated items of list (exact comparison).
static bool ext_listed(const char *ext, const char *list) {
    if (!ext || !*ext || !list) return false;
    size_t n = strlen(ext);
    const char *p = list;
    for (;;) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? (size_t)(comma - p) : strlen(p);
        if (len == n && memcmp(p, ext, n) == 0) return true;
        if (!comma) return false;
        p = comma + 1;
    }
}

// ---- mapping a request to a file -----------------------------------------------------------

// A segment of the path (between slashes) is "..".
static bool climbs(const char *path) {
    const char *p = path;
    while (*p) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return true;
        if (!slash) break;
        p = slash + 1;
    }
    return false;
}

static const char *request_path(const http_request *r) { return r->uri && r->uri->path ? r->uri->path : ""; }

static dir_mark mark_of(const struct stat &st) {
    return {(uint64_t)st.st_dev, (uint64_t)st.st_ino, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

static bool same_mark(const dir_mark &a, const dir_mark &b) {
    return a.dev == b.dev && a.ino == b.ino && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// The directory part of path ("." without a slash).
static std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The mark of a directory, looked up at most once per loop turn (a change made while a turn runs
// is seen from the next one, as if the turn's requests had been served a moment earlier). False
// when it is no directory.
static bool dir_mark_now(const std::string &dir, dir_mark *mark) {
    static std::string last_dir;
    static uint64_t last_turn = 0;
    static bool last_ok = false;
    static dir_mark last_mark;
    if (last_turn != ns_stat_turns || last_dir != dir) {
        struct stat dst;
        last_ok = stat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode);
        if (last_ok) last_mark = mark_of(dst);
        last_dir = dir;
        last_turn = ns_stat_turns;
    }
    *mark = last_mark;
    return last_ok;
}

// Whether path is a remembered miss whose directory is unchanged.
static bool known_missing(const std::string &path) {
    auto it = misses.find(path);
    if (it == misses.end()) return false;
    dir_mark mark;
    if (dir_mark_now(dir_of(path), &mark) && same_mark(it->second, mark)) return true;
    misses.erase(it);
    return false;
}

// Remembers that path is missing, when its directory exists and settled a while ago.
static void remember_missing(const std::string &path) {
    struct stat dst;
    if (stat(dir_of(path).c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return;
    int64_t settled = ((int64_t)time(nullptr) - 2) * 1000000000;
    if (ns_of(dst.st_mtim) >= settled || ns_of(dst.st_ctim) >= settled) return;
    if (misses.size() >= MISSES_MAX) misses.clear();
    misses[path] = mark_of(dst);
}

// The status of the path in scratch; a kept file of a path found missing is closed.
static bool scratch_status(struct stat *st) {
    if (stat(scratch.c_str(), st) == 0) return true;
    int err = errno;
    forget_path(scratch);
    errno = err;
    return false;
}

// Maps the request into scratch; *found tells whether something is at the result, st its status.
static bool map_request(http_request *r, struct stat *st, bool *found) {
    *found = false;
    const char *path = request_path(r);
    if (climbs(path)) return false;
    const char *root = r->root_dir ? r->root_dir : (ns_http_param_root_dir ? ns_http_param_root_dir : "/");
    const char *index_dir = r->index_dir;
    const char *index_file = r->index_file ? r->index_file : "index.html";
    if (scratch.capacity() < 4096) scratch.reserve(4096);
    scratch.assign(root);
    if (*path) {
        scratch += '/';
        scratch += path;
    } else if (index_dir) {
        scratch += '/';
        scratch += index_dir;
    }
    bool fallback = index_dir && *path;
    bool skipped = fallback && known_missing(scratch);
    bool ok = !skipped && scratch_status(st);
    if (ok && S_ISDIR(st->st_mode)) {
        scratch += '/';
        scratch += index_file;
        ok = scratch_status(st);
    }
    if (!ok && fallback) {
        std::string missing;
        if (!skipped && errno == ENOENT && scratch.size() == strlen(root) + 1 + strlen(path)) missing = scratch;
        scratch.assign(root);
        scratch += '/';
        scratch += index_dir;
        scratch += '/';
        scratch += path;
        ok = scratch_status(st);
        if (ok && S_ISDIR(st->st_mode)) {
            scratch += '/';
            scratch += index_file;
            ok = scratch_status(st);
        }
        if (ok && !missing.empty()) remember_missing(missing);
    }
    *found = ok;
    return true;
}

const char *ns_http_file(http_request *r) {
    if (!r) return nullptr;
    struct stat st;
    bool found;
    return map_request(r, &st, &found) ? scratch.c_str() : nullptr;
}

// ---- gzip copies ---------------------------------------------------------------------------

// Compresses src into copy with the gzip program: the file on its standard input, a temporary
// file in the cache directory on its standard output, renamed over copy when gzip succeeded.
static bool make_copy(const char *src, const std::string &copy) {
    std::string tmp = copy + ".XXXXXX";
    int out = mkostemp(&tmp[0], O_CLOEXEC);
    if (out < 0) {
        if (errno == ENOENT) cache_exists = false;  // the directory went away: made again next time
        return false;
    }
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        close(out);
        unlink(tmp.c_str());
        return false;
    }
    // The compressor's environment without GZIP (options from there would change its output or
    // its exit status).
    std::vector<char *> env;
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, "GZIP=", 5) != 0) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
#ifdef SYS_close_range
        syscall(SYS_close_range, 3u, ~0u, 0u);
#endif
        signal(SIGPIPE, SIG_DFL);
        char *const argv[] = {(char *)"gzip", (char *)"-c", (char *)"-n", nullptr};
        execvpe(argv[0], argv, env.data());
        _exit(127);
    }
    close(in);
    bool ok = false;
    if (pid > 0) {
        int status = 0;
        pid_t w;
        do w = waitpid(pid, &status, 0);
        while (w < 0 && errno == EINTR);
        ok = w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (close(out) != 0) ok = false;
    if (ok) ok = rename(tmp.c_str(), copy.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// ---- serving -------------------------------------------------------------------------------

static void copy_headers(kv_list *list, const kv_list *headers) {
    if (!headers) return;
    for (int32_t i = 0; i < headers->count; i++)
        if (headers->items[i].name) kv_push(list, headers->items[i].name, headers->items[i].value, 0);
}

// The head and data_len body bytes, then a file chunk [start, end) of fd (when fd >= 0, taken
// over), queued before any input waiting on the connection is parsed; then flushed.
static int respond_body(http_request *r, int code, const kv_list *list, const char *data, size_t data_len, int fd,
                        uint64_t start, uint64_t end) {
    return ns_http_respond_ex_fd(r, code, list, data, (ptrdiff_t)data_len, fd, start, end, 1);
}

static int respond_error(http_request *r, int code, const kv_list *headers) {
    return ns_http_respond_error(r, code, headers);
}

// Reads size bytes of fd from offset; false on a read error or a short file.
static bool read_at(int fd, char *data, size_t size, int64_t offset) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, data + got, size - got, (off_t)(offset + (int64_t)got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return true;
}

static bool read_whole(int fd, char *data, size_t size) { return read_at(fd, data, size, 0); }

// The bytes of a file queued with its head: one write of the queue takes the head and them.
static std::vector<char> inline_buf;
static size_t first_piece(void) {
    size_t step = ns_param_buffer_size ? ns_param_buffer_size : 65536;
    return step > 2048 ? step - 1024 : step;
}

// Serves from the memory cache; -1 when the file is to be streamed instead.
static int respond_from_memcache(http_request *r, int code, const kv_list *list, const char *served,
                                 const struct stat &sst, uint32_t t, int64_t size, int64_t start) {
    ns_http_connection *c = r->conn;
    uint32_t limit = (uint32_t)ns_http_param_memcache;
    memcache_entry *e = nullptr;
    auto it = memcache.find(served);
    if (it != memcache.end()) {
        e = it->second;
        if (e->mtime != t || (int64_t)e->size != size || e->ino != (uint64_t)sst.st_ino ||
            e->ctime_ns != ns_of(sst.st_ctim)) {
            ns_http_stat_memcache_size -= e->size;
            memcache.erase(it);
            free_entry(e);
            e = nullptr;
        }
    }
    if (!e) {
        if (ns_http_stat_memcache_size + (uint64_t)size > limit) {
            ns_http_log(c, "   memcache is full: %u bytes of %u available", (unsigned)ns_http_stat_memcache_size,
                        (unsigned)limit);
            return -1;
        }
        e = (memcache_entry *)calloc(1, sizeof(memcache_entry));
        if (e) {
            e->path = strdup(served);
            e->data = (char *)malloc(size ? (size_t)size : 1);
        }
        if (!e || !e->path || !e->data) {
            free_entry(e);
            return -1;
        }
        e->mtime = t;
        e->size = (uint32_t)size;
        e->ino = (uint64_t)sst.st_ino;
        e->ctime_ns = ns_of(sst.st_ctim);
        ns_http_log(c, "   add to memcache: %s", served);
        int fd = open(served, O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && read_whole(fd, e->data, (size_t)size);
        if (fd >= 0) close(fd);
        if (!ok) {
            free_entry(e);
            return respond_error(r, 500, nullptr);
        }
        memcache[served] = e;
        ns_http_stat_memcache_size += e->size;
    }
    ns_http_log(c, "   use from memcache: %s", served);
    return respond_body(r, code, list, e->data + start, (size_t)(size - start), -1, 0, 0);
}

// One file answer while it is prepared: the stages below fill it in turn.
struct file_answer {
    http_request *r;
    const char *path;    // the file asked for
    const char *type;    // its MIME type
    const char *ext;     // its extension
    struct stat st;      // status of path
    int64_t t;           // shifted modification time
    char modified[64];   // t as an HTTP date
    char etag[16];       // t in decimal
    std::string copy;    // path of the gzip copy
    const char *served;  // the file sent: path or its gzip copy
    struct stat sst;     // status of served
    bool gzip;           // the copy is served
    bool ranges;         // ranges are offered
    int code;            // 200 or 206
    int64_t size;        // size of served
    int64_t begin;       // first byte sent
    char range[96];      // Content-Range value
    kv_list list;        // the answer's headers
};

// The file's status: 0 when it is a regular file, else the code to answer (404 or 500).
static int take_status(file_answer *a, const struct stat *known) {
    if (known) a->st = *known;
    else if (stat(a->path, &a->st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 404 : 500;
    if (!S_ISREG(a->st.st_mode)) return 404;
    a->t = (int64_t)a->st.st_mtime - (int64_t)a->r->time_shift;
    ns_http_get_date(a->modified, sizeof a->modified, a->t);
    snprintf(a->etag, sizeof a->etag, "%u", (unsigned)(uint32_t)a->t);
    return 0;
}

// Validators: whether the request's If-None-Match or If-Modified-Since names this version.
static bool not_modified(const file_answer *a) {
    const char *inm = ns_http_get_header_str(&a->r->headers, "If-None-Match");
    const char *ims = ns_http_get_header_str(&a->r->headers, "If-Modified-Since");
    return (inm && strcmp(inm, a->etag) == 0) || (ims && strcmp(ims, a->modified) == 0);
}

// Chooses between the file and its gzip copy; a copy that is missing or stale is made now and
// the file itself is served, without ranges.
static void choose_copy(file_answer *a) {
    http_request *r = a->r;
    a->served = a->path;
    a->sst = a->st;
    const char *accept = ns_http_get_header_str(&r->headers, "Accept-Encoding");
    if (!accept || !strstr(accept, "gzip") || !ns_http_param_gzip_cache_enabled ||
        !ext_listed(a->ext, ns_http_param_gzip_cache_ext))
        return;
    char digest[41];
    sha1_str(digest, a->path, -1);
    a->copy = cache_dir + "/" + digest + ".gz";
    struct stat cst;
    auto known = copies.find(a->copy);
    if (known != copies.end() && stat(a->copy.c_str(), &cst) == 0 && S_ISREG(cst.st_mode) &&
        a->st.st_mtime < cst.st_mtime && same_source(known->second, source_of(a->st))) {
        a->served = a->copy.c_str();
        a->sst = cst;
        a->gzip = true;
        return;
    }
    if (!cache_exists) {
        file_mkpath(cache_dir.c_str(), 0750);
        cache_exists = file_isdir(cache_dir.c_str()) == 1;
    }
    a->ranges = false;
    if (!cache_exists) return;
    copies.erase(a->copy);
    ns_http_log(nullptr, "create gzip temp file for %s ...", a->path);
    if (make_copy(a->path, a->copy)) {
        copies[a->copy] = source_of(a->st);
        ns_http_log(nullptr, "%s created", a->copy.c_str());
    } else {
        ns_http_log(nullptr, "ERROR: gzip copy of %s not created", a->path);
    }
}

// The range: Accept-Ranges when offered, and for a Range from a byte after the first the code
// 206 with its Content-Range. False when the start lies outside the file (416).
static bool choose_range(file_answer *a) {
    a->size = (int64_t)a->sst.st_size;
    if (!a->ranges) return true;
    kv_push(&a->list, "Accept-Ranges", "bytes", 0);
    const char *want = ns_http_get_header_str(&a->r->headers, "Range");
    if (!want || strlen(want) <= 6) return true;
    int64_t s = ns_http_strtoint(want + 6);
    if (s < 0 || s >= a->size) return false;
    if (s > 0) {
        snprintf(a->range, sizeof a->range, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, s, a->size - 1, a->size);
        kv_push(&a->list, "Content-Range", a->range, 0);
        a->code = 206;
        a->begin = s;
    }
    return true;
}

// The answer: the remaining headers, then the head alone (HEAD), the bytes from the memory
// cache, or the file streamed.
static int send_answer(file_answer *a) {
    http_request *r = a->r;
    char now[64], cache[48];
    ns_http_get_date(now, sizeof now, (int64_t)time(nullptr));
    if (r->cache_time) snprintf(cache, sizeof cache, "private, max-age=%u", (unsigned)r->cache_time);
    else snprintf(cache, sizeof cache, "no-cache");
    kv_push(&a->list, "Date", now, 0);
    kv_push(&a->list, "Last-Modified", a->modified, 0);
    kv_push(&a->list, "Etag", a->etag, 0);
    kv_push(&a->list, "Cache-Control", cache, 0);
    kv_push(&a->list, "Service-Worker-Allowed", "/", 0);
    kv_push(&a->list, "Content-Type", a->type, 0);
    ns_http_set_header_int(&a->list, "Content-Length", a->size - a->begin);
    if (a->gzip) kv_push(&a->list, "Content-Encoding", "gzip", 0);

    if (r->method == NS_HTTP_METHOD_HEAD) return ns_http_respond_ex(r, a->code, &a->list, nullptr, 0, 1);

    if (ns_http_param_memcache > 0) {
        int rc = respond_from_memcache(r, a->code, &a->list, a->served, a->sst, (uint32_t)a->t, a->size, a->begin);
        if (rc >= 0) return rc;
    }
    int fd = take_file(a->served, a->sst);
    if (fd < 0) return respond_error(r, 500, nullptr);
    int64_t length = a->size - a->begin;
    // On a plain socket the head and then the whole file leave with sendfile, no byte of it
    // copied through here.
    if (ns_http_zero_copy(r->conn)) {
        if (length == 0) {
            give_back(fd);
            fd = -1;
        }
        return respond_body(r, a->code, &a->list, nullptr, 0, fd, (uint64_t)a->begin, (uint64_t)a->size);
    }
    // Else the first bytes go out with the head in one write (a small file whole); a file chunk
    // streams the rest.
    size_t room = first_piece();
    size_t first = length < (int64_t)room ? (size_t)length : room;
    if (inline_buf.size() < first) inline_buf.resize(first);
    if (first && !read_at(fd, inline_buf.data(), first, a->begin)) {
        give_back(fd);
        return respond_error(r, 500, nullptr);
    }
    if ((int64_t)first == length) {
        give_back(fd);
        fd = -1;
    }
    return respond_body(r, a->code, &a->list, inline_buf.data(), first, fd, (uint64_t)(a->begin + (int64_t)first),
                        (uint64_t)a->size);
}

// Serves the file at path; known is its status when the caller has just taken it.
static int serve(http_request *r, const char *path, const kv_list *headers, const struct stat *known) {
    start();
    ns_http_log(r->conn, "   send file: %s", path);
    file_answer a;
    a.r = r;
    a.path = path;
    a.ext = extension_of(path);
    a.type = ns_http_get_mime_type(a.ext);
    a.gzip = false;
    a.ranges = true;
    a.code = 200;
    a.begin = 0;
    memset(&a.list, 0, sizeof a.list);
    kv_init(&a.list, (headers ? headers->count : 0) + 12);
    copy_headers(&a.list, headers);

    int code;
    int failed = take_status(&a, known);
    if (failed) {
        forget_path(path);
        code = respond_error(r, failed, headers);
    } else if (not_modified(&a)) {
        kv_push(&a.list, "Date", a.modified, 0);
        code = ns_http_respond_ex(r, 304, &a.list, nullptr, 0, 1);
    } else {
        choose_copy(&a);
        if (!choose_range(&a)) code = respond_error(r, 416, &a.list);
        else code = send_answer(&a);
    }
    kv_free(&a.list);
    return code;
}

int ns_http_respond_file(http_request *r, const char *path, const kv_list *headers) {
    if (!r) return 0;
    if (!path) return respond_error(r, 404, headers);
    return serve(r, path, headers, nullptr);
}

int ns_http_respond(http_request *r, const kv_list *headers) {
    if (!r) return 0;
    ns_http_connection *c = r->conn;
    std::string method = ns_http_method_text(r->method);
    struct stat st;
    bool found = false;
    int code;
    std::string shown;
    if (!map_request(r, &st, &found)) {
        shown = request_path(r);
        code = respond_error(r, 404, headers);
    } else {
        shown = scratch;
        if (found && S_ISREG(st.st_mode)) code = serve(r, shown.c_str(), headers, &st);
        else code = respond_error(r, 404, headers);
    }
    ns_http_log(c, "%03u | %s %s", (unsigned)code, method.c_str(), shown.c_str());
    return code;
}
