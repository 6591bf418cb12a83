#include "logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "file.h"
#include "time_.h"

#define LOGGER_FILE_MODE 0640
#define LOGGER_DIR_MODE 0750

uint32_t logger_param_retry_ms = 1000;

static const char logger_fname_format[] = "%Y_%m_%d_%H_%M_%S";
static const char logger_line_format[] = "%b %d %H:%M:%S";

logger_ctx *logger_init(void) {
    logger_ctx *l = (logger_ctx *)calloc(1, sizeof(logger_ctx));
    if (!l) return nullptr;
    l->maxline = LOGGER_DEFAULT_MAXLINE;
    l->fd = -1;
    l->flags = LOGGER_DEFAULT_FLAGS;
    // The mutex lives as long as the record, so a line that starts the logger can already lock it.
    pthread_mutex_init(&l->mutex, nullptr);
    return l;
}

static bool logger_is_pattern_entry(const logger_ctx *l, const char *name) {
    return name[0] != '.' && strncmp(name, l->pattern, strlen(l->pattern)) == 0;
}

// "%s/%s" of dir and name into out; false when it does not fit.
static bool logger_join(char *out, const char *dir, const char *name) {
    int n = snprintf(out, LOGGER_PATH_MAX, "%s/%s", dir, name);
    return n >= 0 && n < LOGGER_PATH_MAX;
}

static bool logger_newer(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Walks the regular files of the pattern; visit(path, stat) for each. false when dir cannot be read.
template <typename Visit> static bool logger_each_file(logger_ctx *l, Visit visit) {
    if (!l || !l->dir || !l->pattern) return false;
    DIR *d = opendir(l->dir);
    if (!d) return false;
    char path[LOGGER_PATH_MAX];
    while (struct dirent *e = readdir(d)) {
        if (!logger_is_pattern_entry(l, e->d_name)) continue;
        if (!logger_join(path, l->dir, e->d_name)) continue;
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        visit(path, st);
    }
    closedir(d);
    return true;
}

void logger_makedir(const char *dir, mode_t mode) {
    if (dir) file_mkpath(dir, mode);
}

void logger_timetostr(char *out, uint64_t seconds, int fname) {
    struct tm *tm = time_local(seconds);
    if (strftime(out, LOGGER_TIME_SIZE, fname ? logger_fname_format : logger_line_format, tm) == 0) out[0] = 0;
}

int64_t logger_strtotime(char *line) {
    if (!line || strlen(line) < 19) return 0;
    struct tm tm = *time_local(0);  // the year and the rest from now
    char saved = line[15];
    line[15] = 0;
    const char *end = strptime(line, logger_line_format, &tm);
    line[15] = saved;
    if (!end) return 0;
    time_t t = mktime(&tm);
    int64_t seconds = (int64_t)t + tm.tm_gmtoff;
    return seconds * 1000 + strtol(line + 16, nullptr, 10);
}

void logger_get_new_file(logger_ctx *l, char *out) {
    out[0] = 0;
    if (!l || !l->dir || !l->pattern) return;
    char stamp[LOGGER_TIME_SIZE];
    logger_timetostr(stamp, 0, 1);
    int n = snprintf(out, LOGGER_PATH_MAX, "%s/%s_%s.txt", l->dir, l->pattern, stamp);
    if (n < 0 || n >= LOGGER_PATH_MAX) out[0] = 0;
}

void logger_get_link_file(logger_ctx *l, char *out) {
    out[0] = 0;
    if (!l || !l->dir || !l->pattern) return;
    int n = snprintf(out, LOGGER_PATH_MAX, "%s/%s.txt", l->dir, l->pattern);
    if (n < 0 || n >= LOGGER_PATH_MAX) out[0] = 0;
}

int64_t logger_search_last_file(logger_ctx *l, char *out) {
    out[0] = 0;
    struct timespec best = {0, 0};
    logger_each_file(l, [&](const char *path, const struct stat &st) {
        if (logger_newer(st.st_mtim, best)) {  // a time of 0 never wins; ties keep the first
            best = st.st_mtim;
            strcpy(out, path);
        }
    });
    return out[0] ? (int64_t)best.tv_sec : 0;
}

int logger_get_files_count(logger_ctx *l) {
    int count = 0;
    logger_each_file(l, [&](const char *, const struct stat &) { count++; });
    return count;
}

int logger_remove_oldest_file(logger_ctx *l) {
    struct stat open_st;
    bool have_open = l && l->fd >= 0 && fstat(l->fd, &open_st) == 0;
    char oldest[LOGGER_PATH_MAX] = "";
    struct timespec best = {0, 0};
    bool read = logger_each_file(l, [&](const char *path, const struct stat &st) {
        if (have_open && st.st_dev == open_st.st_dev && st.st_ino == open_st.st_ino) return;  // in use
        if (!oldest[0] || logger_newer(best, st.st_mtim)) {
            best = st.st_mtim;
            strcpy(oldest, path);
        }
    });
    if (!read || !oldest[0]) return 1;
    return remove(oldest);
}

void logger_remove_old_files(logger_ctx *l) {
    if (!l) return;
    int keep = l->maxfiles < 1 ? 1 : l->maxfiles;  // the open file always stays
    while (logger_get_files_count(l) > keep) {
        if (logger_remove_oldest_file(l) != 0) break;
    }
}

// Opens path for appending (created LOGGER_FILE_MODE); -1 with errno set on failure. *created
// tells whether this call made the file.
static int logger_open_fd(const char *path, bool *created) {
    *created = false;
    if (!path || !path[0]) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, LOGGER_FILE_MODE);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    return errno == EEXIST ? open(path, O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
}

// Makes fd, opened on path, the current file in place of the one open before; size becomes the
// file's size. false when memory runs out (nothing changes).
static bool logger_take(logger_ctx *l, int fd, const char *path) {
    char *p = strdup(path);
    if (!p) return false;
    if (l->fd >= 0) close(l->fd);
    free(l->path);
    struct stat st;
    l->fd = fd;
    l->path = p;
    l->size = fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    l->retry_ms = 0;
    return true;
}

// A new file could not be opened or written: the next one is tried after logger_param_retry_ms.
// The first failure while lines still reach a file is reported.
static void logger_open_failed(logger_ctx *l, bool report) {
    if (report && !l->lost && !l->retry_ms) fprintf(stderr, "LOGGER: Can't open log file: %s\n", strerror(errno));
    l->retry_ms = time_clock() + logger_param_retry_ms;
}

void logger_open(logger_ctx *l, const char *path) {
    if (!l || !(l->flags & LOGGER_WRITE)) return;
    bool created;
    int fd = logger_open_fd(path, &created);
    if (fd >= 0 && logger_take(l, fd, path)) return;
    if (fd >= 0) close(fd);
    logger_open_failed(l, true);
}

static void logger_line(logger_ctx *l, const char *format, va_list ap);

static void logger_note(logger_ctx *l, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void logger_note(logger_ctx *l, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    logger_line(l, format, ap);
    va_end(ap);
}

// The longest line: maxline, LOGGER_MAXLINE_LIMIT for 0 (no limit) and beyond.
static int32_t logger_maxline(const logger_ctx *l) {
    return l->maxline <= 0 || l->maxline > LOGGER_MAXLINE_LIMIT ? LOGGER_MAXLINE_LIMIT : l->maxline;
}

void logger_start(logger_ctx *l) {
    if (!l || (l->flags & LOGGER_STARTED) || !(l->flags & LOGGER_ENABLED)) return;
    if (!l->title) l->title = "log";
    l->buf_size = logger_maxline(l) + 128;
    l->line_buf = (char *)malloc((size_t)l->buf_size);
    l->out_buf = (char *)malloc((size_t)l->buf_size);
    if (l->flags & LOGGER_UNIQUE) {
        size_t n = strlen(l->title) + 16;
        l->pattern = (char *)malloc(n);
        if (l->pattern) snprintf(l->pattern, n, "%s_%u", l->title, (unsigned)(time_ms_real() / 1000));
    } else {
        l->pattern = strdup(l->title);
    }
    if (!l->line_buf || !l->out_buf || !l->pattern) {
        free(l->line_buf);
        free(l->out_buf);
        free(l->pattern);
        l->line_buf = l->out_buf = l->pattern = nullptr;
        return;
    }
    if (l->flags & LOGGER_WRITE) {
        if (!l->dir) {
            l->flags &= (uint8_t)~LOGGER_WRITE;
        } else {
            logger_makedir(l->dir, LOGGER_DIR_MODE);
            char path[LOGGER_PATH_MAX];
            if (logger_search_last_file(l, path) == 0) logger_get_new_file(l, path);
            errno = 0;
            l->first_path = strdup(path);
            logger_open(l, path);
        }
    }
    l->flags |= LOGGER_STARTED;
    if ((l->flags & LOGGER_WRITE) && l->maxsize < LOGGER_MAXSIZE_MIN) {
        unsigned long long asked = l->maxsize;
        l->maxsize = LOGGER_MAXSIZE_MIN;
        logger_note(l, "LOGGER: maxsize %llu is below %d bytes: %d is used", asked, LOGGER_MAXSIZE_MIN,
                    LOGGER_MAXSIZE_MIN);
    }
}

void logger_stop(logger_ctx *l) {
    if (!l || !(l->flags & LOGGER_STARTED)) return;
    bool locked = l->flags & LOGGER_MUTEX;
    if (locked) pthread_mutex_lock(&l->mutex);
    l->flags &= (uint8_t)~LOGGER_STARTED;
    free(l->pattern);
    free(l->first_path);
    free(l->line_buf);
    free(l->out_buf);
    free(l->path);
    l->pattern = l->first_path = l->line_buf = l->out_buf = l->path = nullptr;
    if (l->fd >= 0) close(l->fd);
    l->fd = -1;
    if (locked) pthread_mutex_unlock(&l->mutex);
}

void logger_free(logger_ctx *l) {
    if (!l) return;
    logger_stop(l);
    pthread_mutex_destroy(&l->mutex);
    free(l);
}

// Writes len bytes to fd; false when that fails (reported when report is set and no line was
// lost before).
static bool logger_to_file(logger_ctx *l, int fd, const char *text, size_t len, bool report) {
    while (len > 0) {
        ssize_t w = write(fd, text, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (report && !l->lost) fprintf(stderr, "LOGGER: unable to write: %s\n", strerror(w < 0 ? errno : EIO));
            return false;
        }
        text += w;
        len -= (size_t)w;
    }
    return true;
}

// The 20 bytes of a line's time stamp ("%b %d %H:%M:%S" "." "%03u ") for ms into out, with a NUL.
static void logger_stamp(char *out, uint64_t ms) {
    char stamp[LOGGER_TIME_SIZE];
    logger_timetostr(stamp, ms / 1000, 0);
    size_t n = strlen(stamp);
    memset(out, ' ', 15);
    memcpy(out, stamp, n < 15 ? n : 15);
    out[15] = '.';
    snprintf(out + 16, 5, "%03u ", (unsigned)(ms % 1000));
}

// Writes the line to fd, after a line saying how many were lost before it; then none is lost.
// false when a write fails.
static bool logger_put(logger_ctx *l, int fd, const char *text, int len, bool report) {
    if (l->lost) {
        char note[128];
        logger_stamp(note, time_ms());
        int n = 20 +
            snprintf(note + 20, sizeof note - 20, "LOGGER: %llu lines were not written to the log file\r\n",
                     (unsigned long long)l->lost);
        if (!logger_to_file(l, fd, note, (size_t)n, report)) return false;
        if (fd == l->fd) {  // the count is in the open file
            l->size += (uint64_t)n;
            l->lost = 0;
        }
    }
    if (!logger_to_file(l, fd, text, (size_t)len, report)) return false;
    l->lost = 0;
    return true;
}

// Tries the file of the current second with this line: it becomes the current file once the
// line is in it, and the oldest files are removed. Nothing is tried when that is the name of the
// open file and the open file works (failed is not set); after a failed write it is opened
// again. A file that cannot be opened or written is given up (removed when this call made it)
// and the open file stays. true when the line was written.
static bool logger_rotate(logger_ctx *l, const char *text, int len, bool failed) {
    char path[LOGGER_PATH_MAX];
    logger_get_new_file(l, path);
    if (!failed && l->fd >= 0 && l->path && strcmp(path, l->path) == 0) return false;
    bool created;
    int fd = logger_open_fd(path, &created);
    if (fd < 0) {
        logger_open_failed(l, !failed);
        return false;
    }
    if (!logger_put(l, fd, text, len, false) || !logger_take(l, fd, path)) {
        close(fd);
        if (created) unlink(path);
        logger_open_failed(l, false);
        return false;
    }
    logger_remove_old_files(l);
    return true;
}

// A line for the files: into a new file when the open one has reached maxsize, else into the
// open one; when that fails, or there is none, into a new file. New files are tried at most every
// logger_param_retry_ms after one failed.
static void logger_file_line(logger_ctx *l, const char *text, int len) {
    bool due = time_clock() >= l->retry_ms;
    bool full = l->fd >= 0 && l->size + (uint64_t)len >= l->maxsize;
    if (full && due && logger_rotate(l, text, len, false)) return;
    if (l->fd >= 0) {
        l->size += (uint64_t)len;  // counted even when the write fails
        if (logger_put(l, l->fd, text, len, true)) return;
    }
    if (!full && due && logger_rotate(l, text, len, true)) return;
    l->lost++;
}

void logger_write(logger_ctx *l, const char *text, int len) {
    if (!l || !text) return;
    if (len < 0) len = (int)strlen(text);
    if (l->flags & LOGGER_WRITE) {
        if (l->filter && !memmem(text, (size_t)len, l->filter, strlen(l->filter))) return;
        logger_file_line(l, text, len);
    }
    int mode = l->flags & LOGGER_PRINT_MASK;
    if (mode == 0) return;
    char *shortened = nullptr;
    if (mode == 2 && len >= LOGGER_SHORT_MIN) {
        // Without month and day (bytes 0-6) and the first six bytes of the message (20-25).
        bool own = l->out_buf && text >= l->out_buf && text + len < l->out_buf + l->buf_size;
        if (own) {
            char *p = (char *)text;
            memmove(p, p + 7, 13);
            memmove(p + 13, p + 26, (size_t)len - 26 + 1);  // with the NUL after the line
        } else {                                            // the caller's text stays as it is
            shortened = (char *)malloc((size_t)len - 13 + 1);
            if (!shortened) return;
            memcpy(shortened, text + 7, 13);
            memcpy(shortened + 13, text + 26, (size_t)len - 26);
            shortened[len - 13] = 0;
            text = shortened;
        }
        len -= 13;
    }
    if (l->flags & LOGGER_ECHO) {
        printf("%.*s", len, text);
        fflush(stdout);
    }
    if (l->on_print) l->on_print(text, len);
    free(shortened);
}

// Formats and writes one line of a started logger.
static void logger_line(logger_ctx *l, const char *format, va_list ap) {
    if (!format[0]) {
        logger_write(l, "\r\n", 2);
        return;
    }
    if (!l->line_buf || !l->out_buf) return;
    char *line = l->line_buf;
    char *out = l->out_buf;
    int size = l->buf_size;
    logger_stamp(line, time_ms());
    line[19] = ' ';
    int n = vsnprintf(line + 20, (size_t)(size - 25), format, ap);
    if (n < 0) n = 0;
    if (n > size - 26) n = size - 26;
    int total = 20 + n;
    // Line breaks become one blank, none right after a blank.
    int o = 0;
    for (int i = 0; i < total; i++) {
        char c = line[i];
        if (c == '\r' || c == '\n') {
            if (o > 0 && out[o - 1] == ' ') continue;
            c = ' ';
        }
        out[o++] = c;
    }
    int maxline = logger_maxline(l);
    if (maxline >= 3 && o > maxline - 3) {
        // o <= size - 6 here, so maxline <= o + 2 keeps the cut line inside the buffer.
        memcpy(out + maxline - 3, "...", 3);
        o = maxline;
    }
    if (o > size - 3) o = size - 3;
    out[o] = '\r';
    out[o + 1] = '\n';
    out[o + 2] = 0;
    logger_write(l, out, o + 2);
}

void logger_va(logger_ctx *l, const char *format, va_list ap) {
    if (!l) return;
    bool locked = l->flags & LOGGER_MUTEX;
    if (locked) pthread_mutex_lock(&l->mutex);
    if (!(l->flags & LOGGER_STARTED)) logger_start(l);
    if ((l->flags & LOGGER_ENABLED) && format) logger_line(l, format, ap);
    if (locked) pthread_mutex_unlock(&l->mutex);
}

void logger(logger_ctx *l, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    logger_va(l, format, ap);
    va_end(ap);
}
