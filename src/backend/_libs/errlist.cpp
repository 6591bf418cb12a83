#include "errlist.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "err.h"
#include "file.h"
#include "json.h"
#include "jstr.h"

// Descriptions of the old file by the text of each element's "code"; a later element replaces an
// earlier one, also with "no description". *usable (may be NULL) tells whether the old text was a
// JSON array.
static std::map<std::string, std::optional<std::string>> errlist_old_descs(const char *old_text, size_t old_len,
                                                                           bool *usable) {
    std::map<std::string, std::optional<std::string>> descs;
    if (usable) *usable = false;
    if (!old_text || old_len == 0 || old_len > INT32_MAX) return descs;
    std::string text(old_text, old_len);  // parsed in place
    json_token *root = json_read(text.data(), (int32_t)text.size());
    if (usable) *usable = json_is_array(root);
    if (json_is_array(root)) {
        // Elements: the first right after the array, each next one after the previous subtree.
        int32_t index = 1;
        for (int32_t i = 0; i < root->size && index < root->ctx->count; i++) {
            const json_token *el = root + index;
            index += el->desc + 1;
            const char *code = json_str(el, "code");
            if (!code) continue;
            std::string key = code;
            descs[key] = json_param_stringify(el, "desc");
        }
    }
    json_free(root);
    return descs;
}

static std::string errlist_build(const char *old_text, size_t old_len, bool *usable) {
    auto descs = errlist_old_descs(old_text, old_len, usable);
    jstr js;
    jstr_init(&js, 1024);
    jstr_opn_arr(&js);
    for (int code = errmin; code <= errmax; code++) {
        const char *name = errexst(code);
        if (!name) continue;
        jstr_opn_obj(&js);
        jstr_akey_astr(&js, "name", 0, name, 0);
        jstr_akey_int(&js, "code", 0, code);
        auto it = descs.find(std::to_string(code));
        if (it != descs.end() && it->second)
            jstr_akey_raw(&js, "desc", 0, it->second->c_str(), (int64_t)it->second->size());
        jstr_cls_obj(&js);
    }
    jstr_cls_arr(&js);
    std::string text(js.buf, (size_t)js.len);
    jstr_free(&js);
    return text;
}

std::string errlist_text(const char *old_text, size_t old_len) { return errlist_build(old_text, old_len, nullptr); }

int errlist_write(const char *path) {
    if (!path || !path[0]) {
        fprintf(stderr, "errlist: no path for the errors file\n");
        return ERRLIST_FAILED;
    }
    errno = 0;
    std::optional<std::string> old = file_read(path);
    if (int e = old ? 0 : file_read_failure(errno)) {
        // Its descriptions cannot be kept: a file that is there (a FIFO, one without permission) stays.
        fprintf(stderr, "errlist: %s cannot be read: %s; left as it is\n", path, file_strerror(e));
        return ERRLIST_FAILED;
    }
    bool usable = false;
    std::string text = old ? errlist_build(old->data(), old->size(), &usable) : errlist_text(nullptr, 0);
    if (old && *old == text) return ERRLIST_UNCHANGED;
    if (old && !usable) {
        // A hand edit that broke the file: its descriptions stay readable beside the fresh list.
        std::string bad = std::string(path) + ".bad";
        errno = 0;
        if (file_write(bad.c_str(), old->data(), (int64_t)old->size()) != (int64_t)old->size()) {
            fprintf(stderr, "errlist: %s is no JSON array and cannot be kept as %s: %s; left as it is\n", path,
                    bad.c_str(), strerror(errno ? errno : EIO));
            return ERRLIST_FAILED;
        }
        fprintf(stderr, "errlist: %s is no JSON array; kept as %s\n", path, bad.c_str());
    }
    errno = 0;
    int64_t written = file_write(path, text.data(), (int64_t)text.size());
    if (written != (int64_t)text.size()) {
        fprintf(stderr, "errlist: cannot write %s: %s\n", path, strerror(errno ? errno : EIO));
        return ERRLIST_FAILED;
    }
    return ERRLIST_WRITTEN;
}

int errlist(void) {
    const char *path = file_here("errors.json");
    if (!path) {
        fprintf(stderr, "errlist: the executable's directory is unknown\n");
        return ERRLIST_FAILED;
    }
    std::string copy = path;  // file_here's buffer is shared
    return errlist_write(copy.c_str());
}
