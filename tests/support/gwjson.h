// A parsed JSON text for tests that look at answers and files, read with the library's JSON
// reader and freed with the holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.h"

struct GwJson {
    json_token *root = nullptr;
    explicit GwJson(const std::string &text) {
        root = text.empty() ? nullptr : json_safe(text.c_str(), (int32_t)text.size());
    }
    ~GwJson() { json_free(root); }
    GwJson(const GwJson &) = delete;
    GwJson &operator=(const GwJson &) = delete;
    bool ok() const { return root != nullptr; }
    int64_t num(const char *path) const { return json_path_int(root, path); }
    std::string str(const char *path) const {
        const char *s = json_path_str(root, path);
        return s ? s : "";
    }
    bool has(const char *path) const { return json_path_tok(root, path) != nullptr; }
    // Compact text of a member ("" when missing).
    std::string text(const char *path) const {
        const json_token *t = json_path_tok(root, path);
        if (!t) return "";
        std::optional<std::string> s = json_stringify(t);
        return s ? *s : "";
    }
};
