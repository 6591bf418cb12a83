#include "cfg.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file.h"
#include "jstr.h"
#include "sha256.h"
#include "str.h"
#include "time_.h"

uint32_t cfg_param_lock_wait_ms = 10000;
uint32_t cfg_param_lock_stale_s = 60;
uint32_t cfg_param_lock_poll_ms = 10;
int cfg_param_file_depth = 8;

static const char cfg_file_prefix[] = "@FILE:";
static const size_t cfg_file_prefix_len = sizeof(cfg_file_prefix) - 1;

// Wall-clock ms of the last cfg_changed check, shared by all configurations.
static uint64_t cfg_last_check_ms;
// Depth of the "@FILE:" indirections being resolved.
static int cfg_file_depth;

static bool cfg_group_eq(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

static char *cfg_dup(const char *text) { return text ? strdup(text) : nullptr; }

static cfg_entry *cfg_last(const ptr_vector *list) {
    return list && list->count > 0 ? static_cast<cfg_entry *>(list->items[list->count - 1]) : nullptr;
}

static cfg_entry *cfg_at(const ptr_vector *list, int32_t i) { return static_cast<cfg_entry *>(list->items[i]); }

static bool cfg_has_line_break(const char *text) { return text && strpbrk(text, "\r\n") != nullptr; }

// Hash of a text up to its first NUL (texts of 2 GiB and more do not occur; they hash as cut).
static void cfg_hash(uint8_t *out, const char *text) {
    size_t n = strlen(text);
    sha256(out, text, n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n));
}

// ---- lines and lists ----

cfg_entry *cfg_init_line(void) { return static_cast<cfg_entry *>(calloc(1, sizeof(cfg_entry))); }

void cfg_free_line(cfg_entry *line) {
    if (!line) return;
    free(line->group);
    free(line->key);
    free(line->value);
    free(line);
}

void cfg_free_vector(ptr_vector *list) {
    if (!list) return;
    for (int32_t i = 0; i < list->count; i++) cfg_free_line(cfg_at(list, i));
    vector_free(list);
}

// A new line with copies of the texts; NULL when memory runs out.
static cfg_entry *cfg_new_line(const char *group, const char *key, const char *value, uint8_t commented, uint8_t kind) {
    cfg_entry *line = cfg_init_line();
    if (!line) return nullptr;
    line->group = cfg_dup(group);
    line->key = cfg_dup(key);
    line->value = cfg_dup(value);
    if ((group && !line->group) || (key && !line->key) || (value && !line->value)) {
        cfg_free_line(line);
        return nullptr;
    }
    if (line->key) str_trim(line->key);
    line->commented = commented;
    line->kind = kind;
    return line;
}

static bool cfg_push(ptr_vector *list, cfg_entry *line) {
    if (vector_add(list, line) == 0) return true;
    cfg_free_line(line);
    return false;
}

// Key lines and comments are told apart: a comment naming a key never hides that key's line.
static bool cfg_is_key(const cfg_entry *e) { return e->kind == CFG_KIND_KEY; }

static bool cfg_is_comment(const cfg_entry *e) { return e->kind == CFG_KIND_TEXT && e->key; }

// Lines of a list by kind, group and key, for reading a whole file in linear time. Holds the first
// line of each, as the linear search of cfg_find finds it.
typedef std::unordered_map<std::string, cfg_entry *> cfg_index;

static std::string cfg_index_key(bool is_key, const char *group, const char *key) {
    std::string k = is_key ? "k" : "c";
    k += group ? std::string("g") + group : std::string("-");
    k += '\0';
    k += key;
    return k;
}

static void cfg_index_add(cfg_index *index, cfg_entry *e) {
    if (index && e->key) index->emplace(cfg_index_key(cfg_is_key(e), e->group, e->key), e);
}

// The first key line (is_key) or comment of the group with this (trimmed) key, or NULL.
static cfg_entry *cfg_find(const ptr_vector *list, bool is_key, const char *group, const char *key, cfg_index *index) {
    if (index) {
        auto it = index->find(cfg_index_key(is_key, group, key));
        return it == index->end() ? nullptr : it->second;
    }
    for (int32_t i = 0; i < list->count; i++) {
        cfg_entry *e = cfg_at(list, i);
        if (e->key && cfg_is_key(e) == is_key && cfg_group_eq(e->group, group) && strcmp(e->key, key) == 0) return e;
    }
    return nullptr;
}

static cfg_entry *cfg_add(ptr_vector *list, const char *group, const char *key, const char *value, uint8_t commented,
                          uint8_t kind, cfg_index *index) {
    if (!list) return nullptr;
    cfg_entry *line = cfg_new_line(group, key, value, commented, kind);
    if (!line) return nullptr;
    if (key && *key) {
        cfg_entry *e = cfg_find(list, kind == CFG_KIND_KEY, group, line->key, index);
        if (e) {
            cfg_free_line(line);
            return e;
        }
    }
    if (kind == CFG_KIND_KEY) {
        cfg_entry *last = cfg_last(list);
        if (!last) {
            if (group) {
                cfg_entry *header = cfg_new_line(group, nullptr, nullptr, 0, CFG_KIND_GROUP);
                if (!header || !cfg_push(list, header)) {
                    cfg_free_line(line);
                    return nullptr;
                }
            }
        } else if (!cfg_group_eq(last->group, group)) {
            bool placed = false;
            for (int32_t i = list->count - 1; i >= 0 && !placed; i--) {
                if (cfg_group_eq(cfg_at(list, i)->group, group)) {
                    if (vector_insert(list, i + 1, line) != 0) {
                        cfg_free_line(line);
                        return nullptr;
                    }
                    placed = true;
                }
            }
            if (placed) {
                cfg_index_add(index, line);
                return line;
            }
            cfg_entry *header = cfg_new_line(group, nullptr, nullptr, 0, CFG_KIND_GROUP);
            if (!header || !cfg_push(list, header)) {
                cfg_free_line(line);
                return nullptr;
            }
        }
    }
    if (!cfg_push(list, line)) return nullptr;
    cfg_index_add(index, line);
    return line;
}

cfg_entry *cfg_add_line(ptr_vector *list, const char *group, const char *key, const char *value, uint8_t commented,
                        uint8_t kind) {
    return cfg_add(list, group, key, value, commented, kind, nullptr);
}

// The text of a commented key line read as a comment: what follows its "# ", trimmed.
static char *cfg_comment_text(const char *key, const char *value) {
    std::string text = std::string(key) + "=" + str_val(value);
    str_trim(text);
    return strdup(text.c_str());
}

// A commented key line becomes the comment it reads as, "key=value".
static void cfg_to_comment(cfg_entry *e, cfg_index *index) {
    char *text = cfg_comment_text(e->key, e->value);
    if (!text) return;
    if (index) index->erase(cfg_index_key(true, e->group, e->key));
    free(e->key);
    free(e->value);
    e->key = text;
    e->value = nullptr;
    e->kind = CFG_KIND_TEXT;
    cfg_index_add(index, e);
}

// A key line read from a file. The first uncommented line of a key is the key's line, also after
// commented lines of the key, which then stay as comments; a later commented line stays as a
// comment too. A second uncommented line is dropped.
static void cfg_read_key(ptr_vector *list, const char *group, char *key, const char *value, uint8_t commented,
                         cfg_index *index) {
    str_trim(key);
    cfg_entry *e = *key ? cfg_find(list, true, group, key, index) : nullptr;
    if (e && (commented || !e->commented)) {
        if (commented) {
            char *text = cfg_comment_text(key, value);
            if (text) cfg_add(list, group, text, nullptr, 1, CFG_KIND_TEXT, index);
            free(text);
        }
        return;
    }
    if (e) cfg_to_comment(e, index);
    cfg_add(list, group, key, value, commented, CFG_KIND_KEY, index);
}

static void cfg_parse_line(ptr_vector *list, char *text, cfg_index *index) {
    if (!list || !text) return;
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\r') text[--n] = '\0';
    // Leading blanks are those that trimming removes, so that a rebuilt line reads back the same.
    auto blank = [](char c) { return c != 0 && strchr(" \t\n\v\f\r", c) != nullptr; };
    char *p = text;
    while (blank(*p)) p++;
    uint8_t commented = 0;
    if (*p == '#') {
        commented = 1;
        p++;
        while (blank(*p)) p++;
    }
    if (*p == '[') {
        size_t rest = strlen(p);
        while (rest > 0 && blank(p[rest - 1])) rest--;
        if (rest >= 2 && p[rest - 1] == ']') {
            p[rest - 1] = '\0';
            cfg_add(list, p + 1, nullptr, nullptr, 0, CFG_KIND_GROUP, index);
            return;
        }
        // Not a header: a comment or a key line like any other.
    }
    cfg_entry *last = cfg_last(list);
    const char *group = last ? last->group : nullptr;
    if (!*p) {
        cfg_add(list, group, nullptr, nullptr, 0, CFG_KIND_TEXT, index);
        return;
    }
    char *eq = strchr(p, '=');
    if (eq) {
        *eq = '\0';
        cfg_read_key(list, group, p, eq + 1, commented, index);
    } else if (commented) {
        // A comment of blanks only is a blank line (as it reads back once written).
        str_trim(p);
        cfg_add(list, group, *p ? p : nullptr, nullptr, *p ? 1 : 0, CFG_KIND_TEXT, index);
    }
}

void cfg_read_line(ptr_vector *list, char *text) { cfg_parse_line(list, text, nullptr); }

void cfg_read_file(char *text, ptr_vector *list) {
    if (!text || !list) return;
    cfg_index index;
    for (int32_t i = 0; i < list->count; i++) cfg_index_add(&index, cfg_at(list, i));
    char *p = text;
    for (;;) {
        char *lf = strchr(p, '\n');
        if (lf) *lf = '\0';
        cfg_parse_line(list, p, &index);
        if (!lf) break;
        p = lf + 1;
    }
}

int cfg_get_index(const ptr_vector *list, const char *group, const char *key) {
    if (!list || !key) return -1;
    for (int32_t i = 0; i < list->count; i++) {
        const cfg_entry *e = cfg_at(list, i);
        if (e->kind == CFG_KIND_KEY && e->key && cfg_group_eq(e->group, group) && strcmp(e->key, key) == 0) return i;
    }
    return -1;
}

cfg_entry *cfg_get_line(const ptr_vector *list, const char *group, const char *key) {
    int i = cfg_get_index(list, group, key);
    return i < 0 ? nullptr : cfg_at(list, i);
}

const char *cfg_get_value(const ptr_vector *list, const char *group, const char *key) {
    const cfg_entry *e = cfg_get_line(list, group, key);
    return e && !e->commented ? e->value : nullptr;
}

std::optional<std::string> cfg_get_vector_text(const ptr_vector *list) {
    if (!list || list->count == 0) return std::nullopt;
    uint64_t cap = static_cast<uint64_t>(list->count) * 10u;
    str_buf *b = str_init(cap > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<uint32_t>(cap));
    if (!b) return std::nullopt;
    for (int32_t i = 0; i < list->count; i++) {
        const cfg_entry *e = cfg_at(list, i);
        if (e->kind == CFG_KIND_GROUP && !e->group) continue;
        if (b->length) str_append(b, "\n");
        if (e->kind == CFG_KIND_GROUP) {
            str_append(b, "[");
            str_append(b, e->group);
            str_append(b, "]");
        } else if (e->kind == CFG_KIND_KEY) {
            if (!e->value) {
                str_append(b, "# ");
                str_append(b, e->key);
                str_append(b, "=<string>");
            } else {
                if (e->commented) str_append(b, "# ");
                str_append(b, e->key);
                str_append(b, "=");
                str_append(b, e->value);
            }
        } else if (e->key) {
            if (e->commented) str_append(b, "# ");
            str_append(b, e->key);
        }
    }
    std::optional<std::string> text = str_to_text(b);
    if (!text) text = std::string();
    return text;
}

int cfg_save_vector(const ptr_vector *list, const char *path, uint8_t *hash) {
    if (!list || !path) return -1;
    std::optional<std::string> text = cfg_get_vector_text(list);
    if (!text) return 0;
    uint8_t h[32];
    cfg_hash(h, text->c_str());
    if (hash && memcmp(h, hash, sizeof h) == 0) return 0;
    errno = 0;
    int64_t n = file_write(path, text->data(), static_cast<int64_t>(text->size()));
    if (n != static_cast<int64_t>(text->size())) {
        int e = errno;
        return e ? e : EIO;
    }
    if (hash) memcpy(hash, h, sizeof h);
    return 0;
}

// Reads a file into a new list (NULL when it has no text) and its hash. *err gets 0 when the file
// was read, is empty or is absent, else the reason it could not be read.
static ptr_vector *cfg_read_vector(const char *path, uint8_t *hash, int *err) {
    errno = 0;
    std::optional<std::string> text = file_read_text(path);
    *err = text ? 0 : file_read_failure(errno);
    if (!text) return nullptr;
    size_t n = strlen(text->c_str());
    cfg_hash(hash, text->c_str());
    ptr_vector *list = vector_init(static_cast<int32_t>(n / 10 > INT32_MAX ? INT32_MAX : n / 10));
    if (!list) return nullptr;
    cfg_read_file(text->data(), list);
    return list;
}

// ---- lock file ----

void cfg_lock(cfg_ctx *cfg) {
    if (!cfg || !cfg->lock_path) return;
    uint64_t start = time_ms_real();
    uint64_t age = start / 1000u - static_cast<uint64_t>(file_modified(cfg->lock_path));
    for (;;) {
        if (!file_exists(cfg->lock_path) || age > cfg_param_lock_stale_s) break;
        struct timespec pause = {static_cast<time_t>(cfg_param_lock_poll_ms / 1000u),
                                 static_cast<long>(cfg_param_lock_poll_ms % 1000u) * 1000000L};
        nanosleep(&pause, nullptr);
        if (time_ms_real() - start > cfg_param_lock_wait_ms) break;
    }
    // An empty file made in place (nothing to replace atomically); its time is the lock's age.
    // A path holding ".." is refused as every write of the module refuses it. A FIFO in the way
    // is not waited on (no reader: ENXIO).
    if (strstr(cfg->lock_path, "..")) return;
    int fd = open(cfg->lock_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
        futimens(fd, nullptr);
        close(fd);
    }
}

void cfg_unlock(cfg_ctx *cfg) {
    if (cfg && cfg->lock_path) file_remove_file(cfg->lock_path);
}

// ---- configurations ----

std::optional<std::string> cfg_get_file_path(const char *name) {
    if (!name) return std::nullopt;
    if (name[0] == '.' || name[0] == '/') return std::string(name);
    return file_exedir(name);
}

cfg_ctx *cfg_open(const char *path, const char *default_path) {
    if (!path) return nullptr;
    std::optional<std::string> p = cfg_get_file_path(path);
    if (!p) return nullptr;
    std::optional<std::string> d;
    if (default_path) {
        d = cfg_get_file_path(default_path);
        if (!d) return nullptr;
    }
    cfg_ctx *cfg = static_cast<cfg_ctx *>(calloc(1, sizeof(cfg_ctx)));
    if (!cfg) return nullptr;
    cfg->check_interval_ms = 3000;
    cfg->path = strdup(p->c_str());
    cfg->default_path = d ? strdup(d->c_str()) : nullptr;
    cfg->lock_path = static_cast<char *>(malloc(p->size() + 6));
    cfg->requested = vector_init(0);
    cfg->old_lines = vector_init(0);
    cfg->owned_strings = vector_init(0);
    if (!cfg->path || (d && !cfg->default_path) || !cfg->lock_path || !cfg->requested || !cfg->old_lines ||
        !cfg->owned_strings) {
        cfg_free(cfg);
        return nullptr;
    }
    memcpy(cfg->lock_path, p->c_str(), p->size());
    memcpy(cfg->lock_path + p->size(), ".lock", 6);

    cfg_lock(cfg);
    cfg->current = cfg_read_vector(cfg->path, cfg->current_hash, &cfg->current_error);
    if (!cfg->current) {
        memset(cfg->current_hash, 0, sizeof cfg->current_hash);
        cfg->current = vector_init(0);
    }
    if (cfg->default_path) {
        cfg->defaults = cfg_read_vector(cfg->default_path, cfg->default_hash, &cfg->default_error);
        if (!cfg->defaults) memset(cfg->default_hash, 0, sizeof cfg->default_hash);
    }
    cfg_unlock(cfg);
    if (!cfg->current) {
        cfg_free(cfg);
        return nullptr;
    }
    return cfg;
}

void cfg_free(cfg_ctx *cfg) {
    if (!cfg) return;
    cfg_free_vector(cfg->requested);
    cfg_free_vector(cfg->current);
    cfg_free_vector(cfg->defaults);
    cfg_free_vector(cfg->old_lines);
    if (cfg->owned_strings) {
        for (int32_t i = 0; i < cfg->owned_strings->count; i++) free(cfg->owned_strings->items[i]);
        vector_free(cfg->owned_strings);
    }
    free(cfg->path);
    free(cfg->default_path);
    free(cfg->lock_path);
    free(cfg);
}

// Keeps a malloc'd text alive until cfg_free; returns it, or NULL (text freed) when it cannot.
static char *cfg_own(cfg_ctx *cfg, char *text) {
    if (!text) return nullptr;
    if (vector_add(cfg->owned_strings, text) != 0) {
        free(text);
        return nullptr;
    }
    return text;
}

// Follows "@FILE:name[:key[:default]]" for the lookup of key.
static const char *cfg_follow_file(cfg_ctx *cfg, const char *key, const char *effective) {
    if (cfg_file_depth >= cfg_param_file_depth) return nullptr;
    std::string item(effective + cfg_file_prefix_len);
    std::string name = item, other_key = key;
    std::optional<std::string> other_def;
    size_t colon = item.find(':');
    if (colon != std::string::npos) {
        name = item.substr(0, colon);
        std::string rest = item.substr(colon + 1);
        size_t colon2 = rest.find(':');
        other_key = rest.substr(0, colon2);
        if (colon2 != std::string::npos) other_def = rest.substr(colon2 + 1);
    }
    if (name.empty()) return nullptr;
    const char *here = file_here(name.c_str());
    if (!here || !*here) return nullptr;
    std::string file = here;  // file_here's buffer is shared
    cfg_file_depth++;
    cfg_ctx *inner = cfg_open(file.c_str(), nullptr);
    const char *v = cfg_str(inner, other_key.c_str(), other_def ? other_def->c_str() : nullptr);
    char *copy = cfg_dup(v);
    cfg_free(inner);
    cfg_file_depth--;
    return cfg_own(cfg, copy);
}

const char *cfg_group_str(cfg_ctx *cfg, const char *group, const char *key, const char *def) {
    if (!cfg || !key) return nullptr;
    cfg_entry *last = cfg_last(cfg->requested);
    if (!cfg_group_eq(last ? last->group : nullptr, group))
        cfg_add_line(cfg->requested, group, nullptr, nullptr, 0, CFG_KIND_GROUP);
    cfg_entry *cur_line = cfg_get_line(cfg->current, group, key);
    cfg_entry *def_line = cfg_get_line(cfg->defaults, group, key);
    const char *cur_value = cur_line && !cur_line->commented ? cur_line->value : nullptr;
    const char *def_value = def_line && !def_line->commented ? def_line->value : nullptr;
    uint8_t commented = !cur_value && !def_value && !def;
    cfg_entry *req = cfg_add_line(cfg->requested, group, key, def, commented, CFG_KIND_KEY);
    if (!req) return nullptr;
    req->default_value = def_value ? def_value : req->value;
    req->effective = cur_value ? cur_value : req->default_value;
    if (req->commented) {
        if (def_line) req->commented_default = def_line->value;
        if (cur_line) req->commented_current = cur_line->value;
        else if (def_line) req->commented_current = def_line->value;
    }
    if (req->effective && strncmp(req->effective, cfg_file_prefix, cfg_file_prefix_len) == 0)
        return cfg_follow_file(cfg, key, req->effective);
    return req->effective;
}

const char *cfg_str(cfg_ctx *cfg, const char *key, const char *def) { return cfg_group_str(cfg, nullptr, key, def); }

const char *cfg_str_freedef(cfg_ctx *cfg, const char *key, char *def) {
    const char *v = cfg_str(cfg, key, def);
    free(def);
    return v;
}

int64_t cfg_int(cfg_ctx *cfg, const char *key, int64_t def) {
    char buf[32];
    snprintf(buf, sizeof buf, "%jd", static_cast<intmax_t>(def));
    return str_to_int(cfg_str(cfg, key, buf));
}

uint64_t cfg_uint(cfg_ctx *cfg, const char *key, uint64_t def) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ju", static_cast<uintmax_t>(def));
    return str_to_uint(cfg_str(cfg, key, buf));
}

double cfg_dbl(cfg_ctx *cfg, const char *key, double def) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.16g", def);
    return str_to_dbl(cfg_str(cfg, key, buf));
}

const char *cfg_path(cfg_ctx *cfg, const char *key, const char *def) {
    const char *v = cfg_str(cfg, key, def);
    if (!v) return nullptr;
    if (strstr(v, "://") || v[0] == '/') return v;
    const char *here = file_here(v);
    if (!here || !*here) return nullptr;
    return cfg_own(cfg, strdup(here));
}

int cfg_exist(cfg_ctx *cfg, const char *key) { return cfg && cfg_get_index(cfg->current, nullptr, key) >= 0 ? 1 : 0; }

void cfg_line(cfg_ctx *cfg, char *text) {
    if (cfg) cfg_read_line(cfg->requested, text);
}

// A key line or a group header: the text lines between two of them are notes.
static bool cfg_is_boundary(const cfg_entry *e) { return e->kind != CFG_KIND_TEXT; }

// The first index from i on, below end, that is not a comment.
static int32_t cfg_comments_end(const ptr_vector *lines, int32_t i, int32_t end) {
    while (i < end && cfg_is_comment(cfg_at(lines, i))) i++;
    return i;
}

// The notes of the key line lines[at] in lines[from, to) (the previous text of the file), as
// indexes. Above: the block of comments, with the blank lines in it and below it, that leads to
// the key line (from the first comment after the notes of the key line before). Below: the
// comments directly under the key line that a blank line ends, and after a group's last key line
// every comment up to the group's end.
static void cfg_notes(const ptr_vector *lines, int32_t from, int32_t to, int32_t at, std::vector<int32_t> *above,
                      std::vector<int32_t> *below) {
    int32_t start = at;
    while (start > from && !cfg_is_boundary(cfg_at(lines, start - 1))) start--;
    if (start > from && cfg_is_key(cfg_at(lines, start - 1))) {
        int32_t run = cfg_comments_end(lines, start, at);
        if (run < at) start = run;  // the comments under the key line before are its own
    }
    while (start < at && !cfg_is_comment(cfg_at(lines, start))) start++;
    for (int32_t i = start; i < at; i++) above->push_back(i);
    int32_t end = at + 1;
    while (end < to && !cfg_is_boundary(cfg_at(lines, end))) end++;
    bool last = end == to || cfg_at(lines, end)->kind == CFG_KIND_GROUP;
    int32_t run = cfg_comments_end(lines, at + 1, end);
    if (!last && run == end) return;  // they lead to the next key line: its notes
    for (int32_t i = at + 1; i < (last ? end : run); i++)
        if (cfg_is_comment(cfg_at(lines, i))) below->push_back(i);
}

// One rebuild of "config.cfg": whether the list ends in notes below a key line, and the keys
// beside whose line a comment "key=value" (an old value of the key) reads back as a comment: the
// keys the rebuilt file holds uncommented, and those whose line is written already.
struct cfg_rebuild {
    bool after_notes = false;
    std::unordered_set<std::string> uncommented, written;
};

// Whether a comment of the old text stays a comment in the rebuilt one: an old value of a key
// only beside that key's line.
static bool cfg_note_stays(const cfg_entry *e, const cfg_rebuild *rb) {
    const char *eq = strchr(e->key, '=');
    if (!eq) return true;
    std::string key(e->key, static_cast<size_t>(eq - e->key));
    str_trim(key);
    std::string k = cfg_index_key(true, e->group, key.c_str());
    return rb->uncommented.count(k) || rb->written.count(k);
}

static void cfg_add_blank(ptr_vector *list, const char *group) {
    cfg_add_line(list, group, nullptr, nullptr, 0, CFG_KIND_TEXT);
}

// Adds the line of r to list; a key line with the notes that went with its line in lines[from,
// to), so that the rebuilt text reads back to the same notes. For that a blank line goes between
// a key line's notes below and a following key line or comment, and before a block of notes
// that holds blank lines where it would follow a key line or a comment.
static void cfg_add_rebuilt(ptr_vector *list, const cfg_entry *r, const char *value, const ptr_vector *lines,
                            int32_t from, int32_t to, cfg_rebuild *rb) {
    if (r->kind == CFG_KIND_GROUP || (r->kind == CFG_KIND_TEXT && !r->key)) {
        // A header without a name writes nothing: the notes still need their blank line.
        if (r->kind == CFG_KIND_TEXT || r->group) rb->after_notes = false;
        cfg_add_line(list, r->group, r->key, value, r->commented, r->kind);
        return;
    }
    int32_t at = -1;
    for (int32_t i = from; r->kind == CFG_KIND_KEY && i < to && at < 0; i++) {
        const cfg_entry *e = cfg_at(lines, i);
        if (cfg_is_key(e) && e->key && cfg_group_eq(e->group, r->group) && strcmp(e->key, r->key) == 0) at = i;
    }
    std::vector<int32_t> above_at, below_at;
    if (at >= 0) cfg_notes(lines, from, to, at, &above_at, &below_at);
    // Comments the list holds already (requested ones) are not added again, nor the blank lines
    // before the first comment added.
    std::vector<const cfg_entry *> above;
    bool blank_inside = false;
    for (int32_t i : above_at) {
        const cfg_entry *e = cfg_at(lines, i);
        bool add = cfg_is_comment(e) ? !cfg_find(list, false, e->group, e->key, nullptr) && cfg_note_stays(e, rb)
                                     : !above.empty();
        if (!add) continue;
        above.push_back(e);
        blank_inside = blank_inside || !e->key;
    }
    const cfg_entry *last = cfg_last(list);
    if (rb->after_notes || (blank_inside && last && (cfg_is_key(last) || cfg_is_comment(last))))
        cfg_add_blank(list, r->group);
    for (const cfg_entry *e : above) cfg_add_line(list, e->group, e->key, nullptr, e->key ? 1 : 0, CFG_KIND_TEXT);
    cfg_add_line(list, r->group, r->key, value, r->commented, r->kind);
    if (r->kind == CFG_KIND_KEY) rb->written.insert(cfg_index_key(true, r->group, r->key));
    int32_t count = list->count;
    for (int32_t i : below_at) {
        const cfg_entry *e = cfg_at(lines, i);
        if (cfg_note_stays(e, rb)) cfg_add_line(list, e->group, e->key, nullptr, 1, CFG_KIND_TEXT);
    }
    rb->after_notes = list->count > count;
}

int cfg_make(cfg_ctx *cfg) {
    if (!cfg || !cfg->path) return -1;
    // A file that is there but could not be read is never replaced.
    if (int e = cfg->current_error ? cfg->current_error : cfg->default_error) return e;
    cfg_lock(cfg);
    if (!cfg->current) cfg->current = vector_init(0);
    if (cfg->default_path && !cfg->defaults) cfg->defaults = vector_init(0);
    // The previous lines of "config.cfg" are old_lines[cur_from, cur_to).
    int32_t cur_from = cfg->old_lines->count, cur_to = cur_from;
    ptr_vector *lists[2] = {cfg->current, cfg->defaults};
    for (ptr_vector *list : lists) {
        if (!list) continue;
        // Lines that cannot be kept in old_lines stay where they are (their texts stay valid).
        int32_t moved = 0;
        while (moved < list->count && vector_add(cfg->old_lines, list->items[moved]) == 0) moved++;
        if (list == cfg->current) cur_to = cur_from + moved;
        if (moved == list->count) {
            vector_clear(list);
        } else {
            memmove(list->items, list->items + moved, static_cast<size_t>(list->count - moved) * sizeof(void *));
            list->count -= moved;
        }
    }
    cfg_rebuild rb;
    for (int32_t i = 0; i < cfg->requested->count; i++) {
        const cfg_entry *r = cfg_at(cfg->requested, i);
        if (r->kind == CFG_KIND_KEY && !r->commented) rb.uncommented.insert(cfg_index_key(true, r->group, r->key));
    }
    for (int32_t i = 0; i < cfg->requested->count; i++) {
        const cfg_entry *r = cfg_at(cfg->requested, i);
        if (cfg->defaults)
            cfg_add_line(cfg->defaults, r->group, r->key, r->commented ? r->commented_default : r->default_value,
                         r->commented, r->kind);
        if (cfg->current)
            cfg_add_rebuilt(cfg->current, r, r->commented ? r->commented_current : r->effective, cfg->old_lines,
                            cur_from, cur_to, &rb);
    }
    int rc = 0;
    if (cfg->defaults) rc = cfg_save_vector(cfg->defaults, cfg->default_path, cfg->default_hash);
    if (rc == 0) rc = cfg_save_vector(cfg->current, cfg->path, cfg->current_hash);
    cfg_unlock(cfg);
    return rc;
}

int cfg_save(cfg_ctx *cfg) {
    if (!cfg) return -1;
    if (cfg->current_error) return cfg->current_error;
    return cfg_save_vector(cfg->current, cfg->path, cfg->current_hash);
}

std::string cfg_unreadable(const cfg_ctx *cfg) {
    if (!cfg || (!cfg->current_error && !cfg->default_error)) return std::string();
    bool cur = cfg->current_error != 0;
    return std::string(cur ? cfg->path : cfg->default_path) +
        " cannot be read: " + file_strerror(cur ? cfg->current_error : cfg->default_error);
}

const char *cfg_set_group_str(cfg_ctx *cfg, const char *group, const char *key, const char *value) {
    if (!cfg || !key || !cfg->current) return nullptr;
    if (cfg_has_line_break(group) || cfg_has_line_break(key) || cfg_has_line_break(value)) return nullptr;
    std::string k = key;
    str_trim(k);
    cfg_entry *line = cfg_get_line(cfg->current, group, k.c_str());
    if (line) {
        char *v = nullptr;
        if (value && !(v = strdup(value))) return nullptr;
        // The old text may still be held by a caller or a requested line: keep it.
        if (line->value && vector_add(cfg->owned_strings, line->value) != 0) {
            free(v);
            return nullptr;
        }
        line->value = v;
        line->commented = value ? 0 : 1;
        return line->value;
    }
    line = cfg_add_line(cfg->current, group, k.c_str(), value, value ? 0 : 1, CFG_KIND_KEY);
    return line ? line->value : nullptr;
}

const char *cfg_set_str(cfg_ctx *cfg, const char *key, const char *value) {
    return cfg_set_group_str(cfg, nullptr, key, value);
}

int64_t cfg_set_group_int(cfg_ctx *cfg, const char *group, const char *key, int64_t value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%jd", static_cast<intmax_t>(value));
    return cfg_set_group_str(cfg, group, key, buf) ? value : 0;
}

uint64_t cfg_set_group_uint(cfg_ctx *cfg, const char *group, const char *key, uint64_t value) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ju", static_cast<uintmax_t>(value));
    return cfg_set_group_str(cfg, group, key, buf) ? value : 0;
}

int64_t cfg_set_int(cfg_ctx *cfg, const char *key, int64_t value) {
    return cfg_set_group_int(cfg, nullptr, key, value);
}

uint64_t cfg_set_uint(cfg_ctx *cfg, const char *key, uint64_t value) {
    return cfg_set_group_uint(cfg, nullptr, key, value);
}

int cfg_changed(cfg_ctx *cfg) {
    if (!cfg) return 0;
    uint64_t now = time_ms_real();
    if (now - cfg_last_check_ms < cfg->check_interval_ms) return 0;
    cfg_last_check_ms = now;
    std::optional<std::string> text = file_read_text(cfg->path);
    uint8_t h[32];
    cfg_hash(h, text ? text->c_str() : "");
    if (memcmp(h, cfg->current_hash, sizeof h) == 0) return 0;
    memcpy(cfg->current_hash, h, sizeof h);
    return 1;
}

int cfg_count(cfg_ctx *cfg) { return cfg && cfg->current ? cfg->current->count : 0; }

// ---- debugging and JSON exports ----

static const char *cfg_show(const char *text) { return text ? text : "(null)"; }

void cfg_debug(const ptr_vector *list, const char *title) {
    printf("\n\n------------------ cfg vector %s ------------------\n\n", cfg_show(title));
    if (!list) return;
    for (int32_t i = 0; i < list->count; i++) {
        const cfg_entry *e = cfg_at(list, i);
        printf("%s %u %s \t| %s \t| %s \n", e->commented ? "#" : " ", static_cast<unsigned>(e->kind),
               cfg_show(e->group), cfg_show(e->key), cfg_show(e->value));
    }
}

std::string get_vector_json(const ptr_vector *list) {
    str_buf *top = str_json_object();
    str_buf *grp = nullptr;
    const char *grp_name = nullptr;
    for (int32_t i = 0; list && i < list->count; i++) {
        const cfg_entry *e = cfg_at(list, i);
        if (e->kind == CFG_KIND_GROUP) {
            if (grp) {
                str_json_add_obj(top, grp_name, grp->text);
                str_free(grp);
                grp = nullptr;
            }
            // A header without a name leads back to the top level.
            if (e->group) {
                grp = str_json_object();
                grp_name = e->group;
            }
        } else if (e->kind == CFG_KIND_KEY && e->value) {
            str_json_add_str(grp ? grp : top, e->key, e->value);
        }
    }
    if (grp) {
        str_json_add_obj(top, grp_name, grp->text);
        str_free(grp);
    }
    std::optional<std::string> text = str_to_text(top);
    return text ? *text : std::string("{}");
}

std::optional<std::string> cfg_get_json(const cfg_ctx *cfg) {
    if (!cfg) return std::nullopt;
    str_buf *b = str_json_object();
    if (cfg->current) str_json_add_obj(b, "current", get_vector_json(cfg->current).c_str());
    if (cfg->defaults) str_json_add_obj(b, "default", get_vector_json(cfg->defaults).c_str());
    return str_to_text(b);
}

std::string strdupl(int64_t length, const char *text) {
    if (!text || length == 0) return std::string();
    if (length < 0) return std::string(text);
    return std::string(text, static_cast<size_t>(length));
}

void get_gpv(const char *line, std::optional<std::string> *group, std::optional<std::string> *key,
             std::optional<std::string> *value) {
    if (group) group->reset();
    if (key) key->reset();
    if (value) value->reset();
    if (!line) return;
    if (line[0] == '[') {
        const char *close = strchr(line, ']');
        if (close) {
            if (group) *group = strdupl(close - line - 1, line + 1);
            return;
        }
    }
    if (line[0] == '#') return;
    const char *eq = strchr(line, '=');
    if (!eq) return;
    if (key) *key = strdupl(eq - line, line);
    if (value) *value = strdupl(static_cast<int64_t>(strcspn(eq + 1, "\r")), eq + 1);
}

// Writes the object of a file's key lines; with groups, one nested object per group.
static int cfg_file_json(const char *path, jstr *js, bool groups) {
    std::optional<std::string> text = path ? file_read_text(path) : std::nullopt;
    jstr_opn_obj(js);
    bool in_group = false;
    int64_t index = 0;
    if (text) {
        char *p = text->data();
        while (*p) {
            size_t n = strcspn(p, "\r\n");
            char *next = p + n;
            next += strspn(next, "\r\n");
            if (n > 0) {
                p[n] = '\0';
                std::optional<std::string> g, k, v;
                get_gpv(p, &g, &k, &v);
                if (g && groups) {
                    if (in_group) jstr_cls_obj(js);
                    jstr_ukey(js, g->c_str(), static_cast<int64_t>(g->size()));
                    jstr_opn_obj(js);
                    jstr_ukey_int(js, "index", 5, index++);
                    in_group = true;
                } else if (k) {
                    jstr_ukey(js, k->c_str(), static_cast<int64_t>(k->size()));
                    jstr_ustr(js, v->c_str(), static_cast<int64_t>(v->size()));
                }
            }
            p = next;
        }
    }
    if (in_group) jstr_cls_obj(js);
    jstr_cls_obj(js);
    return 0;
}

int cfg_get_config_json(const char *path, jstr *js) { return cfg_file_json(path, js, false); }

int cfg_get_schema_json(const char *path, jstr *js) { return cfg_file_json(path, js, true); }

int cfg_get_configs_json(const char *dir, const char *only, const char *data_name, const char *schema_name, jstr *js) {
    jstr_opn_obj(js);
    DIR *d = dir ? opendir(dir) : nullptr;
    if (d) {
        char path[FILE_PATH_MAX];
        struct dirent *ent;
        while ((ent = readdir(d)) != nullptr) {
            const char *name = ent->d_name;
            if (name[0] == '.' || (only && strcmp(name, only) != 0)) continue;
            jstr_ukey(js, name, -1);
            jstr_opn_obj(js);
            // A path that does not fit reads as a missing file.
            int n = snprintf(path, sizeof path, "%s/%s/%s", dir, name, str_val(schema_name));
            jstr_ukey(js, "schema", 6);
            cfg_get_schema_json(n >= 0 && static_cast<size_t>(n) < sizeof path ? path : nullptr, js);
            n = snprintf(path, sizeof path, "%s/%s/%s", dir, name, str_val(data_name));
            jstr_ukey(js, "data", 4);
            cfg_get_config_json(n >= 0 && static_cast<size_t>(n) < sizeof path ? path : nullptr, js);
            jstr_cls_obj(js);
        }
        closedir(d);
    }
    jstr_cls_obj(js);
    return 0;
}
