// Script, build and template file methods. Scripts and the build file live in the gateway's data
// directory two levels above this program's directory, which the script and builder services
// read; the templates beside the executable. After a script was saved the script service is told
// with "update".
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "file.h"
#include "json.h"
#include "jstr.h"
#include "keystead.h"

// Helpers of ks_config.cpp.
void ks_json_str(jstr *js, const char *text, size_t n);
std::optional<std::string> ks_utf8_repaired(const char *text, size_t n);
std::optional<std::string> ks_tok_text(const json_token *tok);
bool ks_request_name(const json_token *tok, std::string *out, bool trim);
int ks_sys_error(void);

#define SCRIPTS_DIR "../../data/scripts"
#define BUILD_FILE "../../data/builder/build.json"
#define BUILD_TEMPLATES_DIR "templates/builds"
#define SCRIPT_TEMPLATES_DIR "templates/scripts"
#define DEFAULT_SCRIPT "templates/scripts/default.js"

// A path beside the executable; "" when the executable's directory is unknown.
static std::string here(const char *name) {
    const char *p = file_here(name);
    return p ? p : "";
}

// The file named by a request token in the directory rel (beside the executable). false when the
// name is invalid or the directory unknown: the request is then answered 2456 or ENOENT.
static bool file_in(ns_rpc_req *req, const char *rel, const json_token *name_tok, std::string *path) {
    std::string name;
    if (!ks_request_name(name_tok, &name, false)) {
        ns_rpc_response_err_params(req);
        return false;
    }
    std::string dir = here(rel);
    if (dir.empty()) {
        ns_rpc_response_err(req, ENOENT);
        return false;
    }
    *path = dir + "/" + name;
    return true;
}

// Answers the whole file as a string; null when it is missing or empty. Bytes that are not UTF-8
// (a legacy code page, a cut sequence) go out as U+FFFD: a text frame that is not valid UTF-8
// makes a browser drop the whole WebSocket.
static void answer_file(ns_rpc_req *req, const std::string &path) {
    int64_t size = 0;
    auto data = file_read(path.c_str(), &size);
    if (!data || size <= 0) {
        ns_rpc_response_null(req);
        return;
    }
    auto fixed = ks_utf8_repaired(data->data(), (size_t)size);
    const std::string &text = fixed ? *fixed : *data;
    ns_rpc_response_str(req, text.data(), (int64_t)text.size());
}

// ---- lists ---------------------------------------------------------------------------------

// The names of the regular files of dir not beginning with ".", in directory order, as a JSON
// array of strings.
static void file_list_json(jstr *js, const std::string &dir) {
    jstr_opn_arr(js);
    if (DIR *d = dir.empty() ? nullptr : opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (e->d_type != DT_REG) {
                struct stat st;
                if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
                if (stat((dir + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            }
            ks_json_str(js, e->d_name, strlen(e->d_name));
        }
        closedir(d);
    }
    jstr_cls_arr(js);
}

static void answer_list(ns_rpc_req *req, const char *rel) {
    static jstr js;
    if (js.buf) jstr_reset(&js);
    else jstr_init(&js, 256);
    file_list_json(&js, here(rel));
    ns_rpc_response_raw_result(req, js.buf, (int64_t)js.len);
    if (js.size > (1u << 20)) jstr_free(&js);
}

int api_script_list(ns_rpc_req *req) {
    answer_list(req, SCRIPTS_DIR);
    return 0;
}

int api_build_template_list(ns_rpc_req *req) {
    answer_list(req, BUILD_TEMPLATES_DIR);
    return 0;
}

int api_script_template_list(ns_rpc_req *req) {
    answer_list(req, SCRIPT_TEMPLATES_DIR);
    return 0;
}

// ---- scripts -------------------------------------------------------------------------------

int api_read_script(ns_rpc_req *req) {
    std::string path;
    if (!file_in(req, SCRIPTS_DIR, json_param_tok(req->params, "file"), &path)) return 0;
    if (!file_exists(path.c_str())) {
        ns_rpc_response_err(req, KEYSTEAD_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    answer_file(req, path);
    return 0;
}

int api_delete_script(ns_rpc_req *req) {
    std::string path;
    if (!file_in(req, SCRIPTS_DIR, json_param_tok(req->params, "file"), &path)) return 0;
    if (!file_exists(path.c_str())) {
        ns_rpc_response_err(req, KEYSTEAD_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    errno = 0;
    if (file_remove(path.c_str()) != 0) {
        ns_rpc_response_err(req, ks_sys_error());
        return 0;
    }
    file_sync_dir_of(path.c_str());
    ns_rpc_response_true(req);
    return 0;
}

int api_create_script(ns_rpc_req *req) {
    std::string path;
    if (!file_in(req, SCRIPTS_DIR, json_param_tok(req->params, "file"), &path)) return 0;
    file_mkfilepath(path.c_str(), KEYSTEAD_DIR_MODE);
    if (file_exists(path.c_str())) {
        ns_rpc_response_err(req, KEYSTEAD_ERROR_FILE_EXISTS);
        return 0;
    }
    // Written as save_script writes: the file and its directory are synced before the answer.
    std::string tmpl = here(DEFAULT_SCRIPT);
    errno = 0;
    std::optional<std::string> text = tmpl.empty() ? std::nullopt : file_read(tmpl.c_str());
    if (!text || file_write(path.c_str(), text->data(), (int64_t)text->size()) < 0)
        ns_rpc_response_err(req, ks_sys_error());
    else ns_rpc_response_true(req);
    return 0;
}

// Writes "script" under "newfile"; with a "curfile" that differs, a rename: the new name must be
// free, and the old file is removed only once the new one is written whole, the directory synced
// before the answer so that the old name stays gone.
int api_save_script(ns_rpc_req *req) {
    const json_token *p = req->params;
    auto text = ks_tok_text(json_param_tok(p, "script"));
    const json_token *cur_tok = json_param_tok(p, "curfile");
    const json_token *new_tok = json_param_tok(p, "newfile");
    auto new_text = ks_tok_text(new_tok);
    if (!new_text || new_text->empty() || !text) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    std::string curfile, newfile;
    bool has_cur = ks_tok_text(cur_tok).has_value();
    if ((has_cur && !ks_request_name(cur_tok, &curfile, true)) || !ks_request_name(new_tok, &newfile, true)) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    std::string dir = here(SCRIPTS_DIR);
    if (dir.empty()) {
        ns_rpc_response_err(req, ENOENT);
        return 0;
    }
    std::string old_path = dir + "/" + curfile;
    std::string new_path = dir + "/" + newfile;
    bool moving = !has_cur || curfile != newfile;
    if (moving && file_exists(new_path.c_str())) {
        ns_rpc_response_err(req, KEYSTEAD_ERROR_FILE_EXISTS);
        return 0;
    }
    errno = 0;
    if (file_write(new_path.c_str(), text->data(), (int64_t)text->size()) < 0) {
        ns_rpc_response_err(req, ks_sys_error());
        return 0;
    }
    if (moving && has_cur) {
        printf("\n\nremove %s %s\n\n", curfile.c_str(), old_path.c_str());
        fflush(stdout);
        file_remove_file(old_path.c_str());
        file_sync_dir_of(old_path.c_str());
    }
    if (script && script->rpc) {
        ns_rpc_api_log_next_request(nullptr, "result");
        ns_rpc_request(script->rpc, "update", nullptr, 0, nullptr, nullptr);
    }
    ns_rpc_response_true(req);
    return 0;
}

// ---- templates -----------------------------------------------------------------------------

int api_read_build_template(ns_rpc_req *req) {
    std::string path;
    if (!file_in(req, BUILD_TEMPLATES_DIR, req->params, &path)) return 0;
    answer_file(req, path);
    return 0;
}

int api_read_script_template(ns_rpc_req *req) {
    std::string path;
    if (!file_in(req, SCRIPT_TEMPLATES_DIR, req->params, &path)) return 0;
    answer_file(req, path);
    return 0;
}

// ---- build file ----------------------------------------------------------------------------

// Stores the params as the build file, replaced in one step: a string's content, any other
// value as strict JSON in the client's layout (json_source_text; a value that JSON cannot hold is
// refused).
int api_save_build(ns_rpc_req *req) {
    const json_token *p = req->params;
    std::optional<std::string> text = p && p->type == JSON_STRING ? ks_tok_text(p) : json_source_text(p);
    if (!text) {
        ns_rpc_response_err_params(req);
        return 0;
    }
    std::string path = here(BUILD_FILE);
    if (path.empty()) {
        ns_rpc_response_err(req, ENOENT);
        return 0;
    }
    file_mkfilepath(path.c_str(), KEYSTEAD_DIR_MODE);
    errno = 0;
    if (file_solid_write(path.c_str(), text->data(), (int64_t)text->size()) < 0)
        ns_rpc_response_err(req, ks_sys_error());
    else ns_rpc_response_true(req);
    return 0;
}

int api_read_build(ns_rpc_req *req) {
    std::string path = here(BUILD_FILE);
    if (path.empty()) ns_rpc_response_null(req);
    else answer_file(req, path);
    return 0;
}
