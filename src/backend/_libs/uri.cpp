// uri: in-place URL, path and query splitting.
#include "uri.h"

#include <cstdlib>
#include <cstring>

namespace {

// Cuts text at the first c; returns the text after it, or NULL when there is none.
char *find_and_terminate(char *text, char c) {
    char *p = strchr(text, c);
    if (!p) return nullptr;
    *p = '\0';
    return p + 1;
}

// All digits, at most INT32_MAX.
bool parse_port(const char *text, int32_t *port) {
    int64_t v = 0;
    if (!*text) return false;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Checked after each digit, so v stays far below the int64_t limit however long the text
        // is.
        if (v > INT32_MAX) return false;
    }
    *port = static_cast<int32_t>(v);
    return true;
}

}  // namespace

int uri_parse(uri *u, char *text) {
    if (!u) return -1;
    memset(u, 0, sizeof *u);
    if (!text) return -1;

    // The fragment goes first, so "a#b?c" has the fragment "b?c" and no query; cutting both now
    // keeps their slashes, colons and "@" out of the searches below.
    u->fragment = find_and_terminate(text, '#');
    u->query = find_and_terminate(text, '?');

    if (text[0] == '/') {
        text[0] = '\0';
        u->path = text + 1;
        return 0;
    }

    char *rest = text;
    char *sep = strstr(text, "://");
    if (sep) {
        char *colon = strchr(text, ':');
        if (colon == text || colon != sep) return -1;
        *colon = '\0';
        u->scheme = text;
        rest = sep + 3;
    }

    if (!*rest) return -1;
    u->host = rest;
    u->path = find_and_terminate(rest, '/');

    // The path is already cut off, so an "@" in it is not taken for user information.
    char *at = strchr(u->host, '@');
    if (at) {
        if (at == u->host) return -1;
        *at = '\0';
        char *userinfo = u->host;
        u->host = at + 1;
        char *password = find_and_terminate(userinfo, ':');
        if (!password) return -1;
        u->user = userinfo;
        u->password = password;
    }

    if (!*u->host) return -1;

    char *port = find_and_terminate(u->host, ':');
    if (port && !parse_port(port, &u->port)) return -1;

    // Tested again because cutting the port can empty the host, as in ":80".
    return *u->host ? 0 : -1;
}

int uri_split_path(char *path, char **segments, int max) {
    if (!path || !*path) return -1;
    if (max <= 0) return 0;
    if (!segments) return -1;
    int n = 0;
    char *p = path;
    // Empty segments take no slot: "/a//b/" gives "a" and "b".
    while (*p && n < max) {
        while (*p == '/') p++;
        if (!*p) break;
        segments[n++] = p;
        char *slash = strchr(p, '/');
        if (!slash) break;
        *slash = '\0';
        p = slash + 1;
    }
    return n;
}

int uri_parse_query(char *query, char sep, uri_param *params, int max) {
    if (!query || !*query) return -1;
    if (max <= 0) return 0;
    if (!params) return -1;
    int n = 0;
    char *p = query;
    for (;;) {
        char *next = nullptr;
        // The last slot is not cut at sep: with max 2, "a=1&b=2&c=3" ends with b = "2&c=3". A sep
        // of 0 must skip the search, as strchr would match the terminating NUL and p would move
        // past the text.
        if (n + 1 < max && sep) next = find_and_terminate(p, sep);
        params[n].name = p;
        // Runs after the cut at sep, so in "a&b=1" the name "a" gets a NULL value instead of
        // taking the "=" of the next pair.
        params[n].value = find_and_terminate(p, '=');
        n++;
        if (!next) break;
        p = next;
    }
    return n;
}

uri *uri_copy(const uri *u) {
    if (!u) return nullptr;
    uri *c = static_cast<uri *>(malloc(sizeof(uri)));
    if (c) *c = *u;
    return c;
}
