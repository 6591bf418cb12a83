// uri: splitting a URL or an HTTP request target in place, and paths and queries into pieces.
//
// Every separator found is replaced by a NUL in the (writable) text, and the fields point into it.
// No percent-decoding; bracketed IPv6 addresses are not understood (their colons are taken for the
// port separator).
#pragma once

#include <cstdint>

struct uri {
    char *scheme;
    char *user;
    char *password;
    char *host;
    int32_t port;    // 0 when absent
    char *path;      // the text after the first slash, without it
    char *query;     // the text after "?"
    char *fragment;  // the text after "#"
};

struct uri_param {
    char *name;
    char *value;  // NULL when the pair has no "="
};

// Splits text into u (all fields first zeroed): [scheme "://"] [user ":" password "@"] host
// [":" port] ["/" path] ["?" query] ["#" fragment], or a request target "/" path ["?" query]
// ["#" fragment] (no host). 0 on success; -1 for a NULL or malformed text (empty, empty host or
// port, user information without ":", a port that is not all digits or beyond 2147483647),
// leaving the fields found so far set and the text partly cut. Ports above 65535 are not refused.
int uri_parse(uri *u, char *text);
// Splits a path at slashes in place, skipping empty segments; stores up to max segments and returns
// how many (the rest of the path after the last stored one is ignored); -1 for a NULL or empty path.
int uri_split_path(char *path, char **segments, int max);
// Splits a query in place at sep into pairs, each at its first "=" into name and value; returns the
// number of pairs (the first pair is always filled when max >= 1; 0 when max < 1); -1 for a NULL or
// empty query. When max pairs are filled the rest stays in the last pair.
int uri_parse_query(char *query, char sep, uri_param *params, int max);
// A new record (malloc; release with free) holding a copy of the fields; the strings are not copied
// and still point into the parsed text. NULL for a NULL record or when out of memory.
uri *uri_copy(const uri *u);
