// Static file serving for the HTTP layer: maps a request path to a file under the request's root
// (with an optional fallback directory), answers with caching headers and validators, honours
// If-None-Match / If-Modified-Since with 304, a simple byte Range and HEAD, serves gzip copies it
// keeps in a cache directory, and can keep whole files in a memory cache. Files are streamed
// through the connection's output queue.
//
// Validators: t = the file's modification time minus the request's time_shift (the per-process
// shift of the HTTP layer). Etag is t in decimal, Last-Modified the HTTP date of t; validation is
// plain text equality of If-None-Match with the Etag or If-Modified-Since with Last-Modified.
//
// Headers of a 200 / 206 on the wire: the caller's headers, [Accept-Ranges], [Content-Range],
// Date, Last-Modified, Etag, Cache-Control, Service-Worker-Allowed, Content-Type,
// Content-Length, [Content-Encoding], then the layer's Server, Content-disposition, Connection.
//
// Gzip copies: for a request that accepts gzip, with copies enabled and the extension in
// ns_http_param_gzip_cache_ext, the copy "<cache dir>/<sha1 of the file path>.gz" is served
// (with "Content-Encoding: gzip") while it is current: it exists, the file's modification time is
// older than the copy's, and the file is still the one the copy was made from (same inode, size,
// modification and change times). Otherwise the copy is (re)made with the gzip program (started
// without a shell, output to a temporary name renamed into place on success, the loop waits) and
// the file itself is served this time, without ranges. The cache directory (ns_http_param_
// gzip_cache_dir, or "cache" beside the program) is removed when the module starts and created
// 0750 when the first copy is made.
//
// Memory cache (ns_http_param_memcache > 0 bytes): whole files keyed by the served path, used
// while their shifted time and size match the file; entries go only when stale or at free.
#pragma once

#include <cstdint>

#include "kv.h"
#include "ns_http.h"

// One file held in memory.
struct memcache_entry {
    char *path;      // owned; the key
    uint32_t mtime;  // shifted modification time of the requested file when it was read
    char *data;      // owned
    uint32_t size;
    // identity of the file read (staleness beyond the shifted time)
    uint64_t ino;
    int64_t ctime_ns;
};

extern uint64_t ns_http_stat_memcache_size;  // bytes held by the memory cache

// Maps the request to a file (ns_http_file) and serves it with ns_http_respond_file when it is a
// regular file, else answers 404 (also at once for a path with a ".." segment); logs
// "%03u | %s %s" (code, method, file path). Returns the status code. Frees the request like
// every respond call (unless the connection is a WebSocket).
int ns_http_respond(http_request *r, const kv_list *headers);
// Serves the file at path: 200, 206, 304, 416; 404 when nothing (or no regular file) is there,
// 500 when it exists but cannot be read. Returns the status code sent.
int ns_http_respond_file(http_request *r, const char *path, const kv_list *headers);
// The file path for the request (root, path, index directory and index file), in a scratch
// string valid until the next call; NULL for a NULL request or a path with a ".." segment.
const char *ns_http_file(http_request *r);
// The MIME type of a file extension (the text after the last "."; case counts);
// "application/octet-stream" for any other or NULL.
const char *ns_http_get_mime_type(const char *ext);

// Start and end of the module, run by ns_http_init and ns_http_free. ns_http_static_init takes
// the cache directory name and removes an old cache directory (when gzip copies are enabled).
// ns_http_static_free frees the memory cache and the module's state; a file served after it
// starts the module again.
void ns_http_static_init(void);
void ns_http_static_free(void);
