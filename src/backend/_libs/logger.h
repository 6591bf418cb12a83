// Rotating logger: time-stamped lines written to a directory of log files, echoed to the console.
//
// Files are named "%s/%s_%s.txt" (dir, pattern, creation time "%Y_%m_%d_%H_%M_%S" in corrected
// local time). At start the logger continues the newest file of its pattern (by modification time);
// a line that brings the file to maxsize bytes or more opens a new file, after which only maxfiles
// files of the pattern remain (never fewer than the open one). The new file's name is that of the
// current second: within the second the open file was named for, it is written on instead. A
// maxsize below LOGGER_MAXSIZE_MIN is raised to it at start, with a log line. A line is the
// corrected local time "%b %d %H:%M:%S", ".", the milliseconds "%03u ", the message with CR and LF
// folded into blanks, cut to maxline bytes (0: LOGGER_MAXLINE_LIMIT) with "..." at its end, and
// CR LF.
//
// A file that cannot be opened (at start or at a rotation) or written does not silence the
// console: lines go on to the console and on_print. A new file is opened before the old one is
// closed, and becomes the current file only once a line is in it (one this could not write is
// removed again), so lines go on into the open file while no new one can be had. After a failed
// write a new file is tried (the open one again, within the second it is named for), and after a
// new file failed the next one is tried at most every logger_param_retry_ms. The first line that
// reaches a file after lines were lost is preceded by one saying how many.
//
// Log files are created 0640, the log directory 0750.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>

// flags
#define LOGGER_PRINT_MASK 0x03  // print mode: 0 no console output, 1 whole lines, 2 short lines
#define LOGGER_ENABLED 0x04
#define LOGGER_WRITE 0x08   // write to files
#define LOGGER_ECHO 0x10    // echo to standard output
#define LOGGER_MUTEX 0x20   // serialise logger() calls with the mutex
#define LOGGER_UNIQUE 0x40  // pattern "%s_%u" of title and the start second
#define LOGGER_STARTED 0x80
#define LOGGER_DEFAULT_FLAGS 0x1D

#define LOGGER_DEFAULT_MAXLINE 256
#define LOGGER_MAXLINE_LIMIT (1 << 20)  // larger maxline values are taken as this at start
#define LOGGER_PATH_MAX 4096            // size of every path buffer of the logger
#define LOGGER_TIME_SIZE 40             // size of the text of logger_timetostr
#define LOGGER_SHORT_MIN 26             // print mode 2 shortens lines of at least this length
#define LOGGER_MAXSIZE_MIN 4096         // smaller maxsize values are raised to this at start

// Pause between two attempts to open a log file after one could not be opened (ms).
extern uint32_t logger_param_retry_ms;

struct logger_ctx {
    const char *title;   // base of the file names; "log" when NULL at start
    const char *dir;     // log directory; NULL switches writing to files off at start
    const char *filter;  // with writing on, lines not containing it are dropped entirely
    char *pattern;       // owned: file-name prefix
    uint64_t maxsize;    // bytes at which the next line opens a new file
    int32_t maxline;     // longest line without CR LF; 0 (or less): LOGGER_MAXLINE_LIMIT
    uint16_t maxfiles;   // files of the pattern that remain after a rotation (at least 1)
    uint8_t flags;
    int32_t fd;        // current file, -1 when none
    char *first_path;  // owned: file chosen at start (not changed by rotations)
    uint64_t size;     // bytes in the current file as counted
    pthread_mutex_t mutex;
    void (*on_print)(const char *text, int len);  // called with each line after the console
    char *line_buf;                               // owned: formatting buffer, buf_size bytes
    char *out_buf;                                // owned: output buffer, buf_size bytes
    int32_t buf_size;                             // maxline + 128, fixed at start
    char *path;                                   // owned: path of the open file
    uint64_t lost;                                // lines that did not reach a file since the last one that did
    uint64_t retry_ms;  // time_clock from which a new file is tried after one failed; 0: none failed
};

// A new logger (free with logger_free): maxline 256, fd -1, flags LOGGER_DEFAULT_FLAGS, the rest 0;
// NULL when memory runs out.
logger_ctx *logger_init(void);

// Fixes the title, allocates the buffers, makes the pattern and opens (or continues) the log file.
// Nothing when l is NULL, already started or not enabled.
void logger_start(logger_ctx *l);
// Writes one line (starting the logger first when needed). An empty format writes CR LF alone.
void logger(logger_ctx *l, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logger_va(logger_ctx *l, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
// Writes a finished line (len < 0: up to the NUL) to the file, the console and on_print.
void logger_write(logger_ctx *l, const char *text, int len);
// Frees what start allocated and closes the file; the settings stay, the next line starts again.
void logger_stop(logger_ctx *l);
// logger_stop, then frees the record made by logger_init.
void logger_free(logger_ctx *l);

// Opens path for appending (created 0640) as the current file, then closes the one open before;
// size becomes the file's size. Nothing when writing to files is off. On failure "LOGGER: Can't
// open log file" on stderr (unless lines are already being lost or a new file failed before), and
// the file open before stays.
void logger_open(logger_ctx *l, const char *path);
// The newest regular file of dir whose name begins with pattern (not with "."), path into out
// (LOGGER_PATH_MAX bytes). Returns its modification time in seconds, 0 when there is none.
int64_t logger_search_last_file(logger_ctx *l, char *out);
// "%s/%s_%s.txt" of dir, pattern and the current time into out (LOGGER_PATH_MAX bytes; "" when the
// path does not fit).
void logger_get_new_file(logger_ctx *l, char *out);
// "%s/%s.txt" of dir and pattern into out (LOGGER_PATH_MAX bytes).
void logger_get_link_file(logger_ctx *l, char *out);
// Regular files of dir whose name begins with pattern (not with "."); 0 when dir cannot be read.
int logger_get_files_count(logger_ctx *l);
// Removes the oldest file of the pattern other than the open one: 0 when one was removed, 1 when dir
// cannot be read or there is none, else the result of remove().
int logger_remove_oldest_file(logger_ctx *l);
// Removes the oldest files while more than maxfiles (at least 1) remain.
void logger_remove_old_files(logger_ctx *l);
// file_mkpath of dir when dir is not NULL.
void logger_makedir(const char *dir, mode_t mode);
// Corrected local time of seconds (0 = now) into out (LOGGER_TIME_SIZE bytes): "%Y_%m_%d_%H_%M_%S"
// when fname is set, else "%b %d %H:%M:%S".
void logger_timetostr(char *out, uint64_t seconds, int fname);
// The time stamp of a log line in milliseconds (the year taken from the current corrected local
// time); 0 when the line is NULL or shorter than 19 bytes. Byte 15 is restored after parsing.
int64_t logger_strtotime(char *line);
