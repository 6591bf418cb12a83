// Configuration, error-list and log methods: the configuration files, error lists and log
// directories of every service below the services directory (the parent of this program's own
// directory, which holds this service too).
//
// Also the small helpers the file methods share: request names, token texts, system error
// codes and texts and JSON strings that are always valid UTF-8 (invalid bytes replaced).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cfg.h"
#include "file.h"
#include "json.h"
#include "jstr.h"
#include "keystead.h"
#include "str.h"

// ---- shared helpers ------------------------------------------------------------------------

// Length of the valid UTF-8 sequence at s (n bytes left), 0 when the bytes there are not one.
static size_t utf8_seq(const unsigned char *s, size_t n) {
    uint32_t state = STR_UTF8_ACCEPT;
    for (size_t i = 0; i < n; i++) {
        state = str_utf8_step(state, s[i]);
        if (state == STR_UTF8_ACCEPT) return i + 1;
        if (state == STR_UTF8_REJECT) return 0;
    }
    return 0;
}

// The text with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD;
// nullopt when the text is valid as it is.
std::optional<std::string> ks_utf8_repaired(const char *text, size_t n) {
    if (str_utf8_feed(STR_UTF8_ACCEPT, text, n) == STR_UTF8_ACCEPT) return std::nullopt;
    const unsigned char *s = (const unsigned char *)text;
    std::string out;
    out.reserve(n + 16);
    size_t i = 0;
    while (i < n) {
        size_t k = utf8_seq(s + i, n - i);
        if (k) {
            out.append(text + i, k);
            i += k;
        } else {
            out.append("\xEF\xBF\xBD");
            i++;
        }
    }
    return out;
}

// Writes a string value: escaped, and valid UTF-8 whatever the bytes were.
void ks_json_str(jstr *js, const char *text, size_t n) {
    if (!text) {
        jstr_raw(js, "null", 4);
        return;
    }
    if (!n) {
        jstr_ustr(js, "", 0);
        return;
    }
    auto fixed = ks_utf8_repaired(text, n);
    if (fixed) jstr_ustr(js, fixed->data(), (int64_t)fixed->size());
    else jstr_ustr(js, text, (int64_t)n);
}

// Writes a member name the same way.
void ks_json_key(jstr *js, const char *name, size_t n) {
    if (!n) {
        jstr_ukey(js, "", 0);
        return;
    }
    auto fixed = ks_utf8_repaired(name, n);
    if (fixed) jstr_ukey(js, fixed->data(), (int64_t)fixed->size());
    else jstr_ukey(js, name, (int64_t)n);
}

// A token as text: a string's content (NUL bytes included), a primitive's text, a container's
// compact JSON; nullopt for NULL and null.
std::optional<std::string> ks_tok_text(const json_token *tok) {
    if (!tok) return std::nullopt;
    if (tok->type == JSON_OBJECT || tok->type == JSON_ARRAY) return json_stringify(tok);
    if (tok->type != JSON_STRING && tok->type != JSON_PRIMITIVE) return std::nullopt;
    const char *p = json_toktostr(tok);
    if (!p) return std::nullopt;
    return std::string(p, (size_t)json_tol(tok));
}

// A plain name taken from a request token (a string or primitive; with trim, white space at both
// ends removed first) into out. false when there is none or it may not become part of a path.
bool ks_request_name(const json_token *tok, std::string *out, bool trim) {
    out->clear();
    if (!tok || (tok->type != JSON_STRING && tok->type != JSON_PRIMITIVE)) return false;
    auto text = ks_tok_text(tok);
    if (!text || text->find('\0') != std::string::npos) return false;
    if (trim) str_trim(*text);
    if (!is_plain_name(text->c_str())) return false;
    *out = std::move(*text);
    return true;
}

// The error code of a failed system call: errno when it is an operating-system error number,
// else EIO.
int ks_sys_error(void) {
    int e = errno;
    return e > 0 && e < 2000 ? e : EIO;
}

// Scratch writer of the answers built here; one that grew large is released after use.
static jstr *scratch(uint64_t capacity) {
    static jstr js;
    if (js.buf) jstr_reset(&js);
    else jstr_init(&js, capacity);
    return &js;
}

static void scratch_done(jstr *js) {
    if (js->size > (1u << 20)) jstr_free(js);
}

// Whether a directory entry is a directory (links followed).
static bool entry_is_dir(const std::string &dir, const dirent *e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
    struct stat st;
    return stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- "get_config" --------------------------------------------------------------------------

// A name filter: an array of glob patterns. A name matches when some element's text matches it;
// an absent name matches only a null element. Anything but an array matches nothing.
static bool filter_match(const json_token *filter, const char *name) {
    if (!json_is_array(filter)) return false;
    const json_token *el = filter + 1;
    for (int32_t i = 0; i < filter->size; i++) {
        if (!name) {
            if (el->type == JSON_PRIMITIVE && json_is_null(el)) return true;
        } else {
            const char *pattern = json_toktostr(el);
            if (pattern && str_match(name, pattern)) return true;
        }
        el += el->desc + 1;
    }
    return false;
}

// Calls fn(line) for every line of text (changed in place: each line is NUL-terminated), cut at
// every LF and every CR; empty lines vanish. The text ends at its first NUL.
template <typename Fn> static void for_each_line(std::string &text, Fn fn) {
    char *p = text.data();
    char *end = p + strlen(p);
    while (p < end) {
        char *q = p;
        while (q < end && *q != '\n' && *q != '\r') q++;
        if (q > p) {
            *q = 0;
            fn(p, (size_t)(q - p));
        }
        p = q + 1;
    }
}

// One line split like the configuration module's raw-line splitter: a group header ("[" ...
// "]": name between "[" and the first "]"), nothing (a "#" line or no "="), or a key line (key
// before the first "=", untrimmed; value after it). The line is cut in place.
enum line_kind { LINE_NONE, LINE_GROUP, LINE_KEY };
static line_kind split_line(char *line, size_t n, char **a, char **b) {
    if (line[0] == '[') {
        if (char *rb = (char *)memchr(line, ']', n)) {
            *rb = 0;
            *a = line + 1;
            return LINE_GROUP;
        }
    } else if (line[0] == '#') {
        return LINE_NONE;
    }
    char *eq = (char *)memchr(line, '=', n);
    if (!eq) return LINE_NONE;
    *eq = 0;
    *a = line;
    *b = eq + 1;
    return LINE_KEY;
}

// Members of a schema file: each group as a nested object (with a filter only the groups whose
// names match, each with all its keys), key lines before the first header directly.
static void put_schema(jstr *js, const std::string &path, const json_token *names) {
    auto text = file_read(path.c_str());
    if (!text) return;
    const char *group = nullptr;
    bool open = false;
    for_each_line(*text, [&](char *line, size_t n) {
        char *a, *b;
        switch (split_line(line, n, &a, &b)) {
        case LINE_GROUP:
            group = a;
            if (!names || filter_match(names, group)) {
                if (open) jstr_cls_obj(js);
                ks_json_key(js, a, strlen(a));
                jstr_opn_obj(js);
                open = true;
            }
            break;
        case LINE_KEY:
            if (!names || filter_match(names, group)) {
                ks_json_key(js, a, strlen(a));
                ks_json_str(js, b, strlen(b));
            }
            break;
        case LINE_NONE: break;
        }
    });
    if (open) jstr_cls_obj(js);
}

// Members of a configuration file: its uncommented key lines (with a filter those whose keys
// match), flat.
static void put_data(jstr *js, const std::string &path, const json_token *names) {
    auto text = file_read(path.c_str());
    if (!text) return;
    for_each_line(*text, [&](char *line, size_t n) {
        char *a, *b;
        if (split_line(line, n, &a, &b) != LINE_KEY) return;
        if (names && !filter_match(names, a)) return;
        ks_json_key(js, a, strlen(a));
        ks_json_str(js, b, strlen(b));
    });
}

// The "get_config" object over the entries of dir: one member per entry not beginning with "."
// (with a services filter, those whose names match), holding "schema" and "data", or only the
// one part asked for (another part: an empty object).
static void config_json(jstr *js, const char *dir, const json_token *names, const json_token *services,
                        const char *part) {
    jstr_opn_obj(js);
    DIR *d = dir ? opendir(dir) : nullptr;
    if (d) {
        std::string base = dir;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (services && !filter_match(services, e->d_name)) continue;
            std::string svc = base + "/" + e->d_name;
            ks_json_key(js, e->d_name, strlen(e->d_name));
            jstr_opn_obj(js);
            if (!part) {
                jstr_akey(js, "schema", 6);
                jstr_opn_obj(js);
                put_schema(js, svc + "/config.shema", names);
                jstr_cls_obj(js);
                jstr_akey(js, "data", 4);
                jstr_opn_obj(js);
                put_data(js, svc + "/config.cfg", names);
                jstr_cls_obj(js);
            } else if (!strcmp(part, "schema")) {
                put_schema(js, svc + "/config.shema", names);
            } else if (!strcmp(part, "data")) {
                put_data(js, svc + "/config.cfg", names);
            }
            jstr_cls_obj(js);
        }
        closedir(d);
    }
    jstr_cls_obj(js);
}

int api_get_config(ns_rpc_req *req) {
    const json_token *p = req->params;
    const json_token *names = json_param_tok(p, "param_names");
    const json_token *services = json_param_tok(p, "services");
    const char *part = json_toktostr(json_param_tok(p, "part"));
    jstr *js = scratch(1000);
    config_json(js, services_dir, names, services, part);
    ns_rpc_response_raw_result(req, js->buf, (int64_t)js->len);
    scratch_done(js);
    return 0;
}

// ---- "set_config" --------------------------------------------------------------------------

static bool has_line_bytes(const std::string &s) {
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The members of an object as (name token, value token) pairs.
static std::vector<std::pair<const json_token *, const json_token *>> members(const json_token *obj) {
    std::vector<std::pair<const json_token *, const json_token *>> out;
    if (!json_is_object(obj)) return out;
    const json_token *name = obj + 1;
    for (int32_t i = 0; i < obj->size; i++) {
        const json_token *value = name + 1;
        out.emplace_back(name, value);
        name = value + value->desc + 1;
    }
    return out;
}

// One change asked for: key and new value (nullopt: the line becomes commented).
struct config_change {
    std::string key;
    std::optional<std::string> value;
};
struct config_edit {
    std::string service;
    std::vector<config_change> changes;
};

// Reads and checks the whole request before anything is touched. 0, or 2456 for an invalid
// service name or a key or value holding CR, LF or NUL.
static int read_edits(const json_token *params, std::vector<config_edit> *edits) {
    for (auto &[name_tok, value_tok] : members(params)) {
        config_edit edit;
        if (!ks_request_name(name_tok, &edit.service, false)) return NS_RPC_ERROR_PARAMS;
        for (auto &[key_tok, new_tok] : members(value_tok)) {
            config_change change;
            auto key = ks_tok_text(key_tok);
            if (!key || has_line_bytes(*key)) return NS_RPC_ERROR_PARAMS;
            change.key = std::move(*key);
            change.value = ks_tok_text(new_tok);
            if (change.value && has_line_bytes(*change.value)) return NS_RPC_ERROR_PARAMS;
            edit.changes.push_back(std::move(change));
        }
        edits->push_back(std::move(edit));
    }
    return 0;
}

// Applies one service's changes to its "config.cfg": only top-level keys the file already holds
// (commented or not) whose value differs. 0, or the error of the failed read or save.
static int apply_edit(uint32_t id, const char *dir, const config_edit &edit) {
    std::string path = std::string(dir) + "/" + edit.service + "/config.cfg";
    cfg_ctx *c = cfg_open(path.c_str(), nullptr);
    if (!c) return EIO;
    service_log_app(id, "set config for %s:", edit.service.c_str());
    if (int e = c->current_error) {
        // A file that is there but cannot be read is left as it is.
        service_log_app(id, "config for %s not changed: %s", edit.service.c_str(), cfg_unreadable(c).c_str());
        cfg_free(c);
        return e;
    }
    unsigned changes = 0;
    for (const config_change &ch : edit.changes) {
        if (!cfg_exist(c, ch.key.c_str())) continue;
        const char *cur = cfg_get_value(c->current, nullptr, ch.key.c_str());
        bool same = ch.value ? (cur && *ch.value == cur) : !cur;
        if (same) continue;
        cfg_set_str(c, ch.key.c_str(), ch.value ? ch.value->c_str() : nullptr);
        service_log_app(id, "- %s", ch.key.c_str());
        changes++;
    }
    service_log_app(id, "- %u changes", changes);
    int rc = 0;
    if (changes) {
        rc = cfg_save(c);
        if (rc != 0) {
            if (rc < 0 || rc >= 2000) rc = EIO;
            service_log_app(id, "config for %s not saved: %s", edit.service.c_str(), errstr(rc));
        }
    }
    cfg_free(c);
    return rc;
}

int api_set_config(ns_rpc_req *req) {
    std::vector<config_edit> edits;
    int rc = read_edits(req->params, &edits);
    if (rc) {
        ns_rpc_response_err(req, rc);
        return 0;
    }
    uint32_t id = req->rpc ? req->rpc->id : 0;
    for (const config_edit &edit : edits) {
        if (!services_dir) break;
        rc = apply_edit(id, services_dir, edit);
        if (rc) break;  // the services after a failed save are left alone
    }
    ns_rpc_response(req, rc);
    return 0;
}

// ---- "reset_to_def", "log_files", "delete_logs" --------------------------------------------

// The directory of the service named by the request's params, or false (answered 2456).
static bool service_path(ns_rpc_req *req, std::string *path) {
    std::string name;
    if (!ks_request_name(req->params, &name, false) || !services_dir) {
        ns_rpc_response_err_params(req);
        return false;
    }
    *path = std::string(services_dir) + "/" + name;
    return true;
}

int api_reset_to_def(ns_rpc_req *req) {
    std::string path;
    if (!service_path(req, &path)) return 0;
    path += "/config.cfg";
    errno = 0;
    int rc = file_remove(path.c_str());
    int code = ks_sys_error();
    struct stat st;
    bool gone = rc == 0 || (lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR));
    if (rc == 0) file_sync_dir_of(path.c_str());
    if (gone) ns_rpc_response_true(req);
    else ns_rpc_response_err(req, code);
    return 0;
}

// The "log_files" array: the regular files of dir not beginning with ".", by name, with sizes.
static void log_files_json(jstr *js, const std::string &dir) {
    std::vector<std::string> paths;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string p = dir + "/" + e->d_name;
            if (file_isfile(p.c_str())) paths.push_back(std::move(p));
        }
        closedir(d);
    }
    std::sort(paths.begin(), paths.end());
    jstr_opn_arr(js);
    for (const std::string &p : paths) {
        const char *name = file_name(p.c_str());
        jstr_opn_obj(js);
        jstr_akey(js, "name", 4);
        ks_json_str(js, name, strlen(name));
        jstr_akey_uint(js, "size", 4, file_size(p.c_str()));
        jstr_cls_obj(js);
    }
    jstr_cls_arr(js);
}

int api_log_files(ns_rpc_req *req) {
    std::string path;
    if (!service_path(req, &path)) return 0;
    jstr *js = scratch(1024);
    log_files_json(js, path + "/logs");
    ns_rpc_response_raw_result(req, js->buf, (int64_t)js->len);
    scratch_done(js);
    return 0;
}

int api_delete_logs(ns_rpc_req *req) {
    std::string path;
    if (!service_path(req, &path)) return 0;
    path += "/logs";
    errno = 0;
    int rc = file_remove_dir_content(path.c_str());
    file_sync_dir_of((path + "/").c_str());  // the logs directory itself
    if (rc == 0) ns_rpc_response_true(req);
    else ns_rpc_response_err(req, ks_sys_error());
    return 0;
}

// ---- "error_list" --------------------------------------------------------------------------

// Whether text is a JSON number (strict grammar), true or false: written as it stands.
static bool is_json_literal(const std::string &s) {
    if (s == "true" || s == "false") return true;
    size_t i = 0, n = s.size();
    if (i < n && s[i] == '-') i++;
    if (i >= n) return false;
    if (s[i] == '0') {
        i++;
    } else if (s[i] >= '1' && s[i] <= '9') {
        while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    } else {
        return false;
    }
    if (i < n && s[i] == '.') {
        i++;
        if (i >= n || s[i] < '0' || s[i] > '9') return false;
        while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-')) i++;
        if (i >= n || s[i] < '0' || s[i] > '9') return false;
        while (i < n && s[i] >= '0' && s[i] <= '9') i++;
    }
    return i == n;
}

// One merged error code.
struct error_entry {
    std::string code;  // the code's text, also the table key
    bool code_raw;     // written as it stands (a number), else as a string
    std::optional<std::string> name;
    std::optional<std::string> desc;
    bool desc_raw;  // an object, written as JSON
};

struct error_table {
    std::vector<error_entry> entries;  // in the order first seen
    std::unordered_map<std::string, size_t> index;
};

// Adds the elements of one "errors.json" document: a new code takes the element's texts, a known
// one only a "desc" it lacked.
static void merge_errors(error_table *t, const json_token *root) {
    if (!json_is_array(root)) return;
    const json_token *el = root + 1;
    for (int32_t i = 0; i < root->size; i++, el += el->desc + 1) {
        const json_token *code_tok = json_param_tok(el, "code");
        auto code = ks_tok_text(code_tok);
        if (!code) continue;
        const json_token *desc_tok = json_param_tok(el, "desc");
        auto it = t->index.find(*code);
        if (it != t->index.end()) {
            error_entry &e = t->entries[it->second];
            if (!e.desc && desc_tok && !json_is_null(desc_tok)) {
                e.desc = ks_tok_text(desc_tok);
                e.desc_raw = desc_tok->type == JSON_OBJECT;
            }
            continue;
        }
        error_entry e;
        e.code = *code;
        e.code_raw = code_tok->type == JSON_OBJECT || code_tok->type == JSON_ARRAY || is_json_literal(*code);
        e.name = ks_tok_text(json_param_tok(el, "name"));
        e.desc = ks_tok_text(desc_tok);
        e.desc_raw = e.desc && desc_tok->type == JSON_OBJECT;
        t->index.emplace(*code, t->entries.size());
        t->entries.push_back(std::move(e));
    }
}

// The "error_list" array over the "errors.json" files of the directories in dir.
static void error_list_json(jstr *js, const char *dir) {
    error_table table;
    if (DIR *d = dir ? opendir(dir) : nullptr) {
        std::string base = dir;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.' || !entry_is_dir(base, e)) continue;
            std::string path = base + "/" + e->d_name + "/errors.json";
            json_token *root = json_open(path.c_str());
            if (!root) continue;
            merge_errors(&table, root);
            json_free(root);
        }
        closedir(d);
    }
    jstr_opn_arr(js);
    for (const error_entry &e : table.entries) {
        jstr_opn_obj(js);
        jstr_akey(js, "name", 4);
        if (e.name) ks_json_str(js, e.name->data(), e.name->size());
        else jstr_raw(js, "null", 4);
        jstr_akey(js, "code", 4);
        if (e.code_raw) jstr_raw(js, e.code.data(), (int64_t)e.code.size());
        else ks_json_str(js, e.code.data(), e.code.size());
        if (e.desc) {
            jstr_akey(js, "desc", 4);
            if (e.desc_raw) jstr_raw(js, e.desc->data(), (int64_t)e.desc->size());
            else ks_json_str(js, e.desc->data(), e.desc->size());
        }
        jstr_cls_obj(js);
    }
    jstr_cls_arr(js);
}

int api_error_list(ns_rpc_req *req) {
    jstr *js = scratch(1024);
    error_list_json(js, services_dir);
    ns_rpc_response_raw_result(req, js->buf, (int64_t)js->len);
    scratch_done(js);
    return 0;
}
