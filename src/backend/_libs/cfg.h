// Configuration files: "config.cfg" (effective values) with "config.default" (defaults).
//
// Both files are read into line lists at cfg_open. Lookups answer by key with the chain
// "config.cfg", "config.default", program default, and record every key asked for; cfg_make then
// rebuilds both files with exactly the requested keys, in request order. A file is written only
// when the SHA-256 of its new text differs from the text last read or written; files are replaced
// atomically (file_write), mode 0600. An advisory lock file "<path>.lock" guards cfg_open and
// cfg_make.
//
// Text format: lines split at LF (one final CR removed); "[name]" opens a group (also after "#");
// "key=value" is a key line (key trimmed, value verbatim); "#" in front comments a line; a
// commented line without "=" is a comment; anything else is dropped. A key line without a value
// is written "# key=<string>". A key has one line per group: the first uncommented one, else the
// first commented one; the key's other commented lines are read as comments ("key=value"), a
// second uncommented line is dropped. A comment naming a key does not hide it.
//
// The rebuild keeps the notes of "config.cfg" with the requested key they go with: a block of
// comments, with the blank lines in it and below it, goes with the key line that follows it; the
// comments directly below a key line that a blank line ends, and every comment after a group's last
// key line, go with that key line. An old value commented out ("# key=value" where the key has a
// line) goes with its key. Notes of a key that is not requested go with it. A blank line is added
// where the rebuilt text would otherwise give a note to another key, so that the next start's
// rebuild leaves the file as it is.
//
// Texts returned by lookups, cfg_path and "@FILE:" indirections belong to the configuration and
// stay valid until cfg_free (also across cfg_make and the cfg_set_ functions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vector.h"

struct jstr;

enum {
    CFG_KIND_TEXT = 0,   // blank line or comment
    CFG_KIND_KEY = 1,    // key line
    CFG_KIND_GROUP = 2,  // group header
};

// One line of a configuration text. group, key and value are owned (malloc), the other texts
// borrowed from lines that live as long as the configuration.
struct cfg_entry {
    char *group;                    // group name; NULL = top level
    char *key;                      // key (trimmed), or the text of a comment; NULL otherwise
    char *value;                    // value of a key line; in a requested line the program default
    const char *effective;          // requested lines: the value a lookup returns
    const char *default_value;      // requested lines: the value written to "config.default"
    uint8_t commented;              // 1: written with "# " in front
    uint8_t kind;                   // CFG_KIND_*
    const char *commented_current;  // requested commented lines: value kept in "config.cfg"
    const char *commented_default;  // requested commented lines: value kept in "config.default"
};

// One open configuration.
struct cfg_ctx {
    char *path;                  // the configuration file
    char *default_path;          // the defaults file, or NULL
    char *lock_path;             // path + ".lock"
    uint8_t current_hash[32];    // SHA-256 of path's text as last read or written (0: none)
    uint8_t default_hash[32];    // the same for default_path
    ptr_vector *current;         // lines of path
    ptr_vector *defaults;        // lines of default_path; NULL until there are any
    ptr_vector *requested;       // lines asked for, in order
    ptr_vector *old_lines;       // lines replaced by cfg_make (their texts stay borrowed)
    ptr_vector *owned_strings;   // texts handed out by indirections and cfg_path, replaced values
    uint32_t check_interval_ms;  // minimum time between two checks of cfg_changed (3000)
    int current_error;           // why path could not be read; 0 when it was read, is empty or absent
    int default_error;           // the same for default_path
};

// Tunables of the lock file: how long cfg_lock waits for a lock held by someone else (ms), the
// age above which a lock counts as abandoned (s), and the pause between two looks (ms).
extern uint32_t cfg_param_lock_wait_ms;
extern uint32_t cfg_param_lock_stale_s;
extern uint32_t cfg_param_lock_poll_ms;
// Deepest chain of "@FILE:" indirections followed; a deeper one gives no value.
extern int cfg_param_file_depth;

// ---- configurations ----

// Opens path (with default_path, may be NULL) under the lock. A path beginning with "." or "/" is
// used as given, any other name beside the executable. NULL for a NULL path. An absent (or empty)
// file reads as no lines; one that is there but cannot be read (no permission, not a regular file)
// reads as no lines too, and is then never written (see cfg_unreadable).
cfg_ctx *cfg_open(const char *path, const char *default_path);
// "<path> cannot be read: <reason>" for the first of the two files that is there but could not be
// read at cfg_open; "" when both were read or are absent.
std::string cfg_unreadable(const cfg_ctx *cfg);
// Frees the configuration and every text it handed out. NULL is ignored.
void cfg_free(cfg_ctx *cfg);

// Lookup of key in group (NULL = top level) with the program default def (may be NULL); the key
// is recorded for cfg_make. A value "@FILE:name[:key[:default]]" is read from that file beside the
// executable. NULL when there is no value.
const char *cfg_group_str(cfg_ctx *cfg, const char *group, const char *key, const char *def);
const char *cfg_str(cfg_ctx *cfg, const char *key, const char *def);
// cfg_str, then free(def).
const char *cfg_str_freedef(cfg_ctx *cfg, const char *key, char *def);
int64_t cfg_int(cfg_ctx *cfg, const char *key, int64_t def);
uint64_t cfg_uint(cfg_ctx *cfg, const char *key, uint64_t def);
double cfg_dbl(cfg_ctx *cfg, const char *key, double def);
// cfg_str as a path: "://" URLs and absolute paths unchanged, others resolved beside the
// executable and normalised. NULL when there is no value or it climbs above "/".
const char *cfg_path(cfg_ctx *cfg, const char *key, const char *def);
// 1 when "config.cfg" holds a top-level key line (commented or not) with this key.
int cfg_exist(cfg_ctx *cfg, const char *key);
// Parses text (changed in place) as one line and appends it to the requested lines; "" puts a
// blank line between blocks of keys.
void cfg_line(cfg_ctx *cfg, char *text);

// Rebuilds both files from the requested lines under the lock: "config.default" first, then
// "config.cfg" when that succeeded. 0, -1 without a path, else the error number of the failed write.
// When either file could not be read, nothing is written and the result is that read's error number.
int cfg_make(cfg_ctx *cfg);
// Writes the current lines to path when their text changed: 0 or the write's error number; the read's
// error number, nothing written, when path could not be read.
int cfg_save(cfg_ctx *cfg);

// Sets a value in the current lines (NULL value: the line becomes commented); nothing is written.
// Returns the line's new value text; NULL when nothing was set, for a NULL value, and for a group,
// key or value holding CR or LF (refused: a value never adds lines to a file).
const char *cfg_set_group_str(cfg_ctx *cfg, const char *group, const char *key, const char *value);
const char *cfg_set_str(cfg_ctx *cfg, const char *key, const char *value);
// The number as "%jd" / "%ju"; returns it, or 0 when nothing was set.
int64_t cfg_set_group_int(cfg_ctx *cfg, const char *group, const char *key, int64_t value);
uint64_t cfg_set_group_uint(cfg_ctx *cfg, const char *group, const char *key, uint64_t value);
int64_t cfg_set_int(cfg_ctx *cfg, const char *key, int64_t value);
uint64_t cfg_set_uint(cfg_ctx *cfg, const char *key, uint64_t value);

// 1 when the file's SHA-256 differs from the stored one (which then takes the new one); checks at
// most once per check_interval_ms (one time stamp shared by all configurations), else 0.
int cfg_changed(cfg_ctx *cfg);
// Lines of "config.cfg", of all kinds.
int cfg_count(cfg_ctx *cfg);

// ---- line lists ----

// Index of the first key line (commented or not) with this group and key; -1 when none.
int cfg_get_index(const ptr_vector *list, const char *group, const char *key);
cfg_entry *cfg_get_line(const ptr_vector *list, const char *group, const char *key);
// The value of that line when it exists and is not commented.
const char *cfg_get_value(const ptr_vector *list, const char *group, const char *key);
// Adds a line with copies of the texts: an existing key line (for a comment: comment) of the same
// group and (trimmed) key is returned instead; a key line goes after the last line of its group (a
// header first when the group has none). NULL for a NULL list or when memory runs out.
cfg_entry *cfg_add_line(ptr_vector *list, const char *group, const char *key, const char *value, uint8_t commented,
                        uint8_t kind);
// Parses one line (changed in place) and adds it by the rules of a file's lines.
void cfg_read_line(ptr_vector *list, char *text);
// Splits text (changed in place) at every LF and adds each line.
void cfg_read_file(char *text, ptr_vector *list);
// The path rule of cfg_open; nullopt for NULL or when the executable's directory is unknown.
std::optional<std::string> cfg_get_file_path(const char *name);
// The text of a list; nullopt for a NULL or empty list. Never ends in LF unless the last line is
// blank.
std::optional<std::string> cfg_get_vector_text(const ptr_vector *list);
// Writes the list's text to path unless its SHA-256 equals hash (32 bytes, updated on success).
// 0 (also for an empty list: nothing written), -1 for a NULL list or path, else an error number
// (the file and hash are then unchanged).
int cfg_save_vector(const ptr_vector *list, const char *path, uint8_t *hash);
// Frees every line and the list; NULL is ignored.
void cfg_free_vector(ptr_vector *list);
cfg_entry *cfg_init_line(void);       // a zeroed line, NULL when memory runs out
void cfg_free_line(cfg_entry *line);  // frees group, key, value and the record

// ---- lock file ----

// Waits (at most cfg_param_lock_wait_ms) while a lock file younger than cfg_param_lock_stale_s
// exists, then creates an empty lock file in place (no temporary file). Advisory only.
void cfg_lock(cfg_ctx *cfg);
void cfg_unlock(cfg_ctx *cfg);  // removes the lock file

// ---- debugging and JSON exports ----

// Prints the lines of a list to standard output.
void cfg_debug(const ptr_vector *list, const char *title);
// Key lines with a value as string members; each group header opens a nested object.
std::string get_vector_json(const ptr_vector *list);
// {"current":…,"default":…} (a member left out when its list is absent); nullopt for NULL.
std::optional<std::string> cfg_get_json(const cfg_ctx *cfg);
// Splits one raw line: "[group]" gives group, "key=value" key and value (value cut at the first
// CR), a line beginning with "#" nothing. Each output is reset first; any of them may be NULL.
void get_gpv(const char *line, std::optional<std::string> *group, std::optional<std::string> *key,
             std::optional<std::string> *value);
// Copy of the first length bytes (negative: up to the NUL); "" for NULL text or length 0.
std::string strdupl(int64_t length, const char *text);
// The file's key lines as one object of strings (groups and comments ignored); a missing file
// gives {}. Returns 0.
int cfg_get_config_json(const char *path, jstr *js);
// The same with one nested object per group, its first member "index" (0 for the first group).
int cfg_get_schema_json(const char *path, jstr *js);
// One member per entry of dir not beginning with "." (only that entry when only is set):
// {"schema":<schema json of dir/entry/schema_name>,"data":<config json of dir/entry/data_name>}.
// An unreadable directory gives {}. Returns 0.
int cfg_get_configs_json(const char *dir, const char *only, const char *data_name, const char *schema_name, jstr *js);
