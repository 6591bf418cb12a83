// Clocks: the monotonic interval clock, the uncorrected system wall clock, and the corrected wall
// clock whose offset and zone shift are shared through "./time_correction.dat".
//
// The correction file lies in the process's working directory, so services started in one directory
// share it: 16 bytes in the machine's byte order, offset_ms (int64, added to the system wall clock)
// then zone_shift_s (int64, added before conversion to local time; valid within ±86400, anything else
// reads as 0). Every corrected clock runs the reload check: at most once per second of the coarse
// monotonic clock the file is stat'ed, and re-read when it changed (modification time with its
// nanoseconds, or the file itself was replaced); a removed file resets the correction to zero.
// Up to 16 bytes are read: the bytes a short file lacks read as zero, bytes beyond the 16th do not
// count. A file that is not a regular file, or whose offset lies beyond ±TIME_OFFSET_LIMIT_MS, is
// ignored. A file that cannot be read (no descriptor left, say) leaves the correction in force and
// is read again at the next check. The file is replaced atomically (temporary file in the same
// directory, fsync, rename) with mode 0600; where the directory takes no new file (EACCES, EPERM,
// EROFS) the 16 bytes are written over the file in place, synced. A change is in force only once
// written: a failed write is reported and leaves the in-memory correction as it was.
//
// All times are 64-bit, also on 32-bit hosts (64-bit time_t there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#define TIME_CORRECTION_FILE "./time_correction.dat"
#define TIME_DEFAULT_FORMAT "%b %d %H:%M:%S.%F"
#define TIME_ZONE_SHIFT_LIMIT_S 86400
// Largest correction offset accepted (about 10000 years), so corrected times never overflow.
#define TIME_OFFSET_LIMIT_MS INT64_C(315576000000000)

// The process-wide correction, also the layout of the file.
struct time_correction {
    int64_t offset_ms;     // added to the system wall clock
    int64_t zone_shift_s;  // added to a time before it is converted to local time
};

// Broken-down corrected local time (time_time).
struct time_fields {
    uint16_t year;    // full year
    uint8_t month;    // 1-12
    uint8_t day;      // 1-31
    uint8_t weekday;  // 1 = Monday ... 7 = Sunday
    uint16_t yday;    // 0 = 1 January
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    int32_t zone_offset;  // seconds east of UTC: zone shift plus the system zone's offset
};

// Whole seconds of the coarse monotonic clock used to space the reload checks; NULL (the default)
// reads CLOCK_MONOTONIC_COARSE. Tests set it to step the clock.
extern uint64_t (*time_on_check_clock)(void);

// CLOCK_MONOTONIC_RAW in milliseconds: the interval clock of all timers.
uint64_t time_clock(void);
// A periodic step last run at last (ms of a monotonic clock; 0: never) is due at now. One that
// never ran is due at once: the clock starts near 0 at boot, below a long interval.
inline bool time_due(uint64_t now, uint64_t last, uint32_t interval) { return !last || now - last >= interval; }
// Milliseconds of time_clock since the first call (0 at the first call).
uint64_t time_uptime(void);
// Uncorrected CLOCK_REALTIME in microseconds, and in milliseconds.
uint64_t time_real(void);
uint64_t time_ms_real(void);

// The reload check of the correction file (see above).
void time_global_check(void);
// The current in-memory correction (no reload check).
const time_correction *time_correction_get(void);

// Corrected wall clock: reload check, then CLOCK_REALTIME plus offset_ms (0 if that falls before 1970:
// the changes below never make such an offset, a file or a system clock set back may).
uint64_t time_us(void);
uint64_t time_ms(void);
uint64_t time_stamp(void);  // seconds
uint64_t time_s(void);      // the same as time_stamp

// Reload check; seconds (0 = now, corrected) plus zone_shift_s converted to local time of the system
// zone. Returns a static record overwritten by the next call; never NULL (a time that cannot be
// converted gives 1970-01-01 00:00:00).
struct tm *time_local(uint64_t seconds);
// Fills out from time_local(seconds).
void time_time(uint64_t seconds, time_fields *out);
// Reload check; the system zone's offset now plus zone_shift_s, seconds east of UTC.
int32_t time_zone_offset(void);
// The system zone's offset at the uncorrected current time, seconds east of UTC.
int32_t time_get_system_zone(void);

// Moves the corrected clock by ms from what it reads now (offset_ms += ms, unless an earlier offset
// holds the clock at 1970: then from there), written to the file (the in-memory correction is used
// as it is, no re-read). 0; -1 when the clock would read before 1970 or the new offset would lie
// beyond ±TIME_OFFSET_LIMIT_MS; else the error number of the failed write. On failure nothing
// changes.
int time_correct(int64_t ms);
// Re-reads the file (without clearing first), then sets zone_shift_s = zone_s - time_get_system_zone()
// and writes the file. 0; -1 when that shift would lie beyond ±86400 s; else the error number of the
// failed write. On failure the shift is unchanged.
int time_set_zone(int64_t zone_s);
// time_correct(ms) and the shift of time_set_zone(zone_s) in one write (no re-read): both or
// neither take effect. Results as above.
int time_correct_zone(int64_t ms, int64_t zone_s);
// The same, setting the corrected clock to read ms now: offset_ms = ms minus the uncorrected clock,
// whatever the earlier offset was.
int time_set_clock_zone(int64_t ms, int64_t zone_s);
// Both fields 0 in memory, and the file is removed.
void time_reset_correction(void);

// One-step adjustment against a peer: time_correction_start stores time_ms() as S before the request;
// time_correction_complete(X) with the peer's time X (ms) computes half = (time_ms() - S) / 2 and
// delta = X - S - half; when |delta| > half it applies time_correct(delta) and returns delta,
// otherwise (or without a start, or when the correction cannot be applied) it returns 0.
void time_correction_start(void);
int64_t time_correction_complete(int64_t peer_ms);

// Formats a time into out (at most size bytes, always NUL-terminated when size > 0; "" when the
// result does not fit). time 0 = time_ms(); a time above 2^32 counts as milliseconds, a smaller one
// as seconds. format NULL = TIME_DEFAULT_FORMAT. "%f" is replaced by the milliseconds ("%u");
// otherwise "%F" by the milliseconds as three digits (a format holding a "%f" leaves "%F" to strftime);
// "%%" stays a literal percent sign. The rest is strftime of time_local of the seconds.
void time_to_str(char *out, size_t size, uint64_t time, const char *format);

// Parses "%FT%T%z" as local time of the system zone and adds time_get_system_zone(); the zone written
// in the text does not change the result. 0 for NULL or a text that does not parse.
int64_t time_from_iso8601(const char *text);
// mktime of the fields (daylight-saving flag 0) plus time_get_system_zone().
int64_t time_from_ymdhms(int year, int month, int day, int hour, int minute, int second);

// Stopwatch: time_start prints "================== timer start ===================\n" and stores
// time_clock; time_end prints "================== %.3f ms ===================\n" with the elapsed
// milliseconds and returns them.
void time_start(void);
double time_end(void);
