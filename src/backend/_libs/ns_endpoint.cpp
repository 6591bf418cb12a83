// Open attempts of the endpoints that the maintenance pass reopens: repeated failures are
// logged once.
#include "ns_endpoint.h"

#include <cstdarg>
#include <string>
#include <vector>

// The record whose attempt holds its lines back (one attempt runs at a time), and the lines.
static ns_connection *holding = nullptr;
static std::vector<std::string> held;

void ns_attempt_begin(ns_connection *c) {
    held.clear();
    holding = c && c->repeat_error ? c : nullptr;
}

void ns_attempt_log(ns_connection *c, const char *format, ...) {
    if (!ns_on_log || !format) return;
    if (c && c->quiet && c != holding) return;
    va_list ap;
    va_start(ap, format);
    if (c && c == holding) {
        char line[256];
        ns_format_log_line(line, sizeof line, c->id, c, format, ap);
        held.emplace_back(line);
    } else {
        ns_vlog(c, format, ap);
    }
    va_end(ap);
}

// Ends the attempt; its held lines are logged unless dropped.
static void end_attempt(bool drop) {
    holding = nullptr;
    std::vector<std::string> lines;
    lines.swap(held);
    if (drop || !ns_on_log) return;
    for (const std::string &l : lines) ns_on_log(l.c_str());
}

void ns_attempt_done(ns_connection *c) {
    end_attempt(false);
    if (!c) return;
    c->repeat_error = 0;
    c->quiet = 0;
}

void ns_attempt_fail(ns_connection *c, int code) {
    end_attempt(c && c == holding && code == c->repeat_error);
    if (c) ns_error(c, code);
}
