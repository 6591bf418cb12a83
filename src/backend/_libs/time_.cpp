#include "time_.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file.h"

static_assert(sizeof(time_t) == 8, "64-bit time_t required (build with _TIME_BITS=64 on 32-bit hosts)");
static_assert(sizeof(time_correction) == 16, "the correction file holds exactly 16 bytes");

uint64_t (*time_on_check_clock)(void) = nullptr;

// What identifies one version of the correction file; all zero while it is absent.
struct time_file_id {
    int64_t mtime_s;
    int64_t mtime_ns;
    uint64_t dev;
    uint64_t ino;
};

static time_correction correction = {0, 0};
static int64_t last_check_s = -1;  // coarse monotonic seconds of the last reload check
static time_file_id last_file = {0, 0, 0, 0};
static bool uptime_started = false;
static uint64_t uptime_start = 0;
static uint64_t stopwatch_start = 0;
static uint64_t exchange_start = 0;  // time_ms at time_correction_start, 0 = none
static struct tm local_tm;

static uint64_t clock_ms(clockid_t id) {
    struct timespec ts;
    if (clock_gettime(id, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t time_clock(void) { return clock_ms(CLOCK_MONOTONIC_RAW); }

uint64_t time_uptime(void) {
    uint64_t now = time_clock();
    if (!uptime_started) {
        uptime_started = true;
        uptime_start = now;
    }
    return now - uptime_start;
}

uint64_t time_real(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t time_ms_real(void) { return time_real() / 1000u; }

static bool offset_valid(int64_t ms) { return ms >= -TIME_OFFSET_LIMIT_MS && ms <= TIME_OFFSET_LIMIT_MS; }

static bool shift_valid(int64_t s) { return s >= -TIME_ZONE_SHIFT_LIMIT_S && s <= TIME_ZONE_SHIFT_LIMIT_S; }

// Reads up to 16 bytes of the file into c, the bytes a short file lacks read as zero and those
// beyond the 16th do not count. 0; else c is untouched: 1 when the file is no correction file (not
// a regular file, or its offset out of range), -1 when it cannot be opened or read.
static int load_correction(time_correction *c) {
    int fd = open(TIME_CORRECTION_FILE, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    unsigned char buf[sizeof(time_correction)] = {0};
    size_t got = 0;
    int rc = fstat(fd, &st) != 0 ? -1 : S_ISREG(st.st_mode) ? 0 : 1;
    while (rc == 0 && got < sizeof(buf)) {
        ssize_t n = read(fd, buf + got, sizeof(buf) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = -1;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (rc != 0) return rc;
    time_correction r;
    memcpy(&r, buf, sizeof(r));
    if (!offset_valid(r.offset_ms)) return 1;
    if (!shift_valid(r.zone_shift_s)) r.zone_shift_s = 0;
    *c = r;
    return 0;
}

// The file into the correction; anything but a correction file read changes nothing (-1).
static int read_correction(void) {
    time_correction c;
    if (load_correction(&c) != 0) return -1;
    correction = c;
    return 0;
}

// Writes the 16 bytes of c at the start of fd and syncs them: 0 or the error number.
static int put_correction(int fd, const time_correction *c) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(c);
    size_t done = 0;
    while (done < sizeof(*c)) {
        ssize_t n = pwrite(fd, p + done, sizeof(*c) - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        done += static_cast<size_t>(n);
    }
    return fsync(fd) != 0 ? errno : 0;
}

// Writes c over the start of the file in place, synced: 0 or the error number.
static int write_in_place(const time_correction *c) {
    int fd = open(TIME_CORRECTION_FILE, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? put_correction(fd, c) : EINVAL;
    if (close(fd) != 0 && !err) err = errno;
    return err;
}

// Replaces the file atomically with c: 0, or the error number of the step that failed.
static int write_correction(const time_correction *c) {
    char tmp[] = TIME_CORRECTION_FILE ".XXXXXX";
    int fd = mkostemp(tmp, O_CLOEXEC);  // mode 0600
    int err;
    if (fd < 0) {
        err = errno ? errno : EIO;
    } else {
        err = put_correction(fd, c);
        if (close(fd) != 0 && !err) err = errno;
        if (!err && rename(tmp, TIME_CORRECTION_FILE) != 0) err = errno;
        if (err) unlink(tmp);
    }
    // A directory that takes no new file (no right to write it, a read-only mount, an immutable
    // directory): the file itself may still be written.
    if (err == EACCES || err == EPERM || err == EROFS) return write_in_place(c) == 0 ? 0 : err;
    if (err) return err;
    file_sync_dir_of(TIME_CORRECTION_FILE);
    return 0;
}

static time_file_id file_id(void) {
    time_file_id id = {0, 0, 0, 0};
    struct stat st;
    if (stat(TIME_CORRECTION_FILE, &st) == 0) {
        id.mtime_s = static_cast<int64_t>(st.st_mtim.tv_sec);
        id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_nsec);
        id.dev = static_cast<uint64_t>(st.st_dev);
        id.ino = static_cast<uint64_t>(st.st_ino);
        if (id.mtime_s == 0 && id.mtime_ns == 0 && id.ino == 0) id.ino = 1;  // present, though with a zero time
    }
    return id;
}

static int64_t check_clock_s(void) {
    if (time_on_check_clock) return static_cast<int64_t>(time_on_check_clock() & INT64_MAX);
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec);
}

static void global_check(void) {
    int64_t now = check_clock_s();
    if (now == last_check_s) return;
    last_check_s = now;
    time_file_id id = file_id();
    if (memcmp(&id, &last_file, sizeof(id)) == 0) return;
    time_correction c = {0, 0};
    if (id.ino != 0 && load_correction(&c) < 0)
        return;  // not read: the correction in force stays, the next check reads again
    last_file = id;
    correction = c;
}

void time_global_check(void) { global_check(); }

const time_correction *time_correction_get(void) { return &correction; }

uint64_t time_us(void) {
    global_check();
    int64_t us = static_cast<int64_t>(time_real()) + correction.offset_ms * 1000;
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

uint64_t time_ms(void) { return time_us() / 1000u; }

uint64_t time_stamp(void) { return time_us() / 1000000u; }

uint64_t time_s(void) { return time_stamp(); }

struct tm *time_local(uint64_t seconds) {
    global_check();
    if (seconds == 0) seconds = time_stamp();
    int64_t s = seconds > static_cast<uint64_t>(INT64_MAX / 2) ? INT64_MAX / 2 : static_cast<int64_t>(seconds);
    time_t t = static_cast<time_t>(s + correction.zone_shift_s);
    if (!localtime_r(&t, &local_tm)) {
        memset(&local_tm, 0, sizeof(local_tm));
        local_tm.tm_mday = 1;
        local_tm.tm_year = 70;
        local_tm.tm_wday = 4;
    }
    return &local_tm;
}

void time_time(uint64_t seconds, time_fields *out) {
    if (!out) return;
    const struct tm *tm = time_local(seconds);
    out->year = static_cast<uint16_t>(tm->tm_year + 1900);
    out->month = static_cast<uint8_t>(tm->tm_mon + 1);
    out->day = static_cast<uint8_t>(tm->tm_mday);
    out->weekday = static_cast<uint8_t>(tm->tm_wday == 0 ? 7 : tm->tm_wday);
    out->yday = static_cast<uint16_t>(tm->tm_yday);
    out->hour = static_cast<uint8_t>(tm->tm_hour);
    out->minute = static_cast<uint8_t>(tm->tm_min);
    out->second = static_cast<uint8_t>(tm->tm_sec);
    out->zone_offset = static_cast<int32_t>(tm->tm_gmtoff + correction.zone_shift_s);
}

int32_t time_get_system_zone(void) {
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
}

int32_t time_zone_offset(void) {
    global_check();
    return static_cast<int32_t>(time_get_system_zone() + correction.zone_shift_s);
}

// Moves the corrected clock by ms from what it reads now, or with absolute sets it to read ms now,
// and with zone_s sets the shift for that zone; the result is written and only then becomes the
// in-memory correction. The new offset is worked out against the uncorrected clock, so a clock
// held at 1970 by an earlier offset is moved from what it reads; one that would read before 1970
// is refused.
static int change_correction(int64_t ms, bool absolute, const int64_t *zone_s) {
    time_correction c = correction;
    if (absolute || ms != 0) {
        int64_t real = static_cast<int64_t>(time_ms_real());
        int64_t target = ms;
        if (!absolute && __builtin_add_overflow(std::max<int64_t>(real + c.offset_ms, 0), ms, &target)) return -1;
        if (target < 0 || !offset_valid(target - real)) return -1;
        c.offset_ms = target - real;
    }
    if (zone_s &&
        (__builtin_sub_overflow(*zone_s, static_cast<int64_t>(time_get_system_zone()), &c.zone_shift_s) ||
         !shift_valid(c.zone_shift_s)))
        return -1;
    int rc = write_correction(&c);
    if (rc == 0) correction = c;
    return rc;
}

int time_correct(int64_t ms) { return change_correction(ms, false, nullptr); }

int time_set_zone(int64_t zone_s) {
    read_correction();
    return change_correction(0, false, &zone_s);
}

int time_correct_zone(int64_t ms, int64_t zone_s) { return change_correction(ms, false, &zone_s); }

int time_set_clock_zone(int64_t ms, int64_t zone_s) { return change_correction(ms, true, &zone_s); }

void time_reset_correction(void) {
    correction.offset_ms = 0;
    correction.zone_shift_s = 0;
    unlink(TIME_CORRECTION_FILE);
}

void time_correction_start(void) { exchange_start = time_ms(); }

int64_t time_correction_complete(int64_t peer_ms) {
    if (exchange_start == 0 || exchange_start > static_cast<uint64_t>(INT64_MAX)) return 0;
    int64_t start = static_cast<int64_t>(exchange_start);
    int64_t now = static_cast<int64_t>(time_ms());
    int64_t elapsed = now - start;
    if (elapsed < 0) return 0;  // the corrected clock went back meanwhile
    int64_t half = elapsed / 2;
    int64_t delta;
    if (__builtin_sub_overflow(peer_ms, start, &delta) || __builtin_sub_overflow(delta, half, &delta)) return 0;
    if (delta == INT64_MIN || (delta < 0 ? -delta : delta) <= half) return 0;
    if (time_correct(delta) != 0) return 0;
    return delta;
}

// Replaces every real "%<kind>" conversion (not a "%%" pair) in fmt by text.
static std::string replace_conversion(const char *fmt, char kind, const char *text) {
    std::string out;
    for (const char *p = fmt; *p; p++) {
        if (p[0] == '%' && p[1] == kind) {
            out += text;
            p++;
        } else if (p[0] == '%' && p[1] != '\0') {
            out += p[0];
            out += p[1];
            p++;
        } else {
            out += *p;
        }
    }
    return out;
}

static bool has_conversion(const char *fmt, char kind) {
    for (const char *p = fmt; *p; p++) {
        if (p[0] == '%' && p[1] != '\0') {
            if (p[1] == kind) return true;
            p++;
        }
    }
    return false;
}

void time_to_str(char *out, size_t size, uint64_t t, const char *format) {
    if (!out || size == 0) return;
    out[0] = '\0';
    if (!format) format = TIME_DEFAULT_FORMAT;
    if (t == 0) t = time_ms();
    unsigned ms = 0;
    uint64_t seconds = t;
    if (t > UINT64_C(4294967296)) {
        ms = static_cast<unsigned>(t % 1000u);
        seconds = (t - ms) / 1000u;
    }
    char digits[8];
    std::string fmt;
    if (has_conversion(format, 'f')) {
        snprintf(digits, sizeof(digits), "%u", ms);
        fmt = replace_conversion(format, 'f', digits);
    } else if (has_conversion(format, 'F')) {
        snprintf(digits, sizeof(digits), "%03u", ms);
        fmt = replace_conversion(format, 'F', digits);
    } else {
        fmt = format;
    }
    if (fmt.empty()) return;
    if (strftime(out, size, fmt.c_str(), time_local(seconds)) == 0) out[0] = '\0';
}

int64_t time_from_iso8601(const char *text) {
    if (!text) return 0;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    if (!strptime(text, "%FT%T%z", &tm)) return 0;
    tm.tm_isdst = 0;
    time_t t = mktime(&tm);
    return static_cast<int64_t>(t) + time_get_system_zone();
}

int64_t time_from_ymdhms(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = 0;
    time_t t = mktime(&tm);
    return static_cast<int64_t>(t) + time_get_system_zone();
}

void time_start(void) {
    printf("================== timer start ===================\n");
    stopwatch_start = time_clock();
}

double time_end(void) {
    double ms = static_cast<double>(time_clock() - stopwatch_start);
    printf("================== %.3f ms ===================\n", ms);
    return ms;
}
