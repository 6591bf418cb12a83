/*
 * Maps error codes to texts through one table of name pointers indexed by code minus ERR_OFFSET.
 * The registering functions go through errreg_at, which rejects conflicts, while errset writes
 * without that check; the lookups then read the table and fall back to fixed texts or strerror.
 * Names are stored as pointers, not copied, so they must outlive their use. Composed texts share
 * errbuffer and last until the next call that writes it.
 */
#include "err.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

const char *errcodes[ERR_SLOTS];
// The bounds start inverted, so the first stored code sets both; errmin above errmax means that
// nothing was stored yet.
uint16_t errmin = 10000;
uint16_t errmax = 0;
char errbuffer[ERR_BUFFER_SIZE];

static bool err_in_table(int code) { return code >= ERR_OFFSET && code < ERR_OFFSET + ERR_SLOTS; }

static void err_store(int code, const char *name) {
    errcodes[code - ERR_OFFSET] = name;
    if (code < errmin) errmin = (uint16_t)code;
    if (code > errmax) errmax = (uint16_t)code;
}

static const char *err_or(const char *text, const char *alt) { return text ? text : alt; }

int errreg_at(int code, const char *name, const char *file, int line, const char *func) {
    if (!err_in_table(code) || !name) {
        fprintf(stderr, "ERR: %s:%d: %s: cannot register code %d as \"%s\": codes are 2000 to 9999 with a name\n",
                err_or(file, "?"), line, err_or(func, "?"), code, err_or(name, "(null)"));
        return ERR_REG_RANGE;
    }
    const char *old = errcodes[code - ERR_OFFSET];
    // Names are compared by content, so registering the same pair again succeeds even from a
    // different copy of the string.
    if (old && strcmp(old, name) != 0) {
        // A programming error caught at start: the program stops here, in every build type.
        fprintf(stderr,
                "ERR: %s:%d: %s: Assertion `errcodes[%d - ERR_OFFSET] == NULL || "
                "strcmp(errcodes[%d - ERR_OFFSET], \"%s\") == 0' failed: "
                "code %d is already registered as \"%s\"\n",
                err_or(file, "?"), line, err_or(func, "?"), code, code, name, code, old);
        abort();
    }
    err_store(code, name);
    return ERR_REG_OK;
}

int errreg(int code, const char *name) { return errreg_at(code, name, nullptr, 0, nullptr); }

int errreg_table_at(const err_name *table, size_t count, const char *file, int line, const char *func) {
    int result = ERR_REG_OK;
    if (!table) return result;
    for (size_t i = 0; i < count; i++) {
        int r = errreg_at(table[i].code, table[i].name, file, line, func);
        // The first failure is kept as the result, but the loop goes on, so valid entries after a
        // rejected one are still registered.
        if (r != ERR_REG_OK && result == ERR_REG_OK) result = r;
    }
    return result;
}

int errreg_table(const err_name *table, size_t count) { return errreg_table_at(table, count, nullptr, 0, nullptr); }

// Replaces a name already present without complaint; a NULL name empties the slot, and codes
// outside the table are ignored.
void errset(int code, const char *name) {
    if (!err_in_table(code)) return;
    err_store(code, name);
}

void errclear(void) { memset(errcodes, 0, sizeof(errcodes)); }

const char *errstr(int code) {
    if (code == 0) return nullptr;
    if (code > 10000) {
        snprintf(errbuffer, sizeof(errbuffer), "UNREGISTERED ERROR %u", (unsigned)code);
        return errbuffer;
    }
    switch (code) {
    // The codes from -32700 to -32600 are those JSON-RPC 2.0 defines.
    case -32601: return "Method not found";
    case -32603: return "Internal error";
    case -32602: return "Invalid params";
    case -32700: return "Parse error";
    case -1: return "ERROR";
    case -32600: return "Invalid Request";
    default: break;
    }
    // Codes below the table are taken as system errno values.
    if (code >= 1 && code < ERR_OFFSET) return strerror(code);
    if (err_in_table(code)) return err_or(errcodes[code - ERR_OFFSET], "ERROR_UNREGISTERED");
    return "ERROR_UNREGISTERED";
}

const char *errexst(int code) {
    // Codes from 8000 up give NULL even when registered, so errs returns the caller's text for
    // them without the name in front.
    if (code < ERR_OFFSET || code >= 8000) return nullptr;
    return errcodes[code - ERR_OFFSET];
}

const char *errs(int code, const char *text) {
    const char *name = errexst(code);
    if (!name) return text ? text : errstr(code);
    if (!text || strcmp(text, name) == 0) return name;
    // Built by hand: the caller's text may itself lie in errbuffer (errs(code, errstr(...))).
    char out[ERR_BUFFER_SIZE];
    size_t n = 0;
    for (const char *part : {name, " (", text, ")"}) {
        size_t len = strlen(part);
        // Cuts each part to the room left, with one byte reserved for the terminator; once the
        // buffer is full, later parts add nothing, so a long text loses its closing parenthesis.
        if (len > sizeof(out) - 1 - n) len = sizeof(out) - 1 - n;
        memcpy(out + n, part, len);
        n += len;
    }
    out[n] = 0;
    memcpy(errbuffer, out, n + 1);
    return errbuffer;
}

const char *errok(int code, const char *text) { return code == 0 ? "ok" : errs(code, text); }

void errexit(int code, const char *format, ...) {
    // errstr gives NULL for code 0, which must not reach %s.
    const char *text = err_or(errstr(code), "(null)");
    if (format) {
        char message[1000];
        va_list ap;
        va_start(ap, format);
        vsnprintf(message, sizeof(message), format, ap);
        va_end(ap);
        fprintf(stderr, "%s: %s\n", message, text);
    } else {
        fprintf(stderr, "%s\n", text);
    }
    // The exit status is 1 whatever the code, since a status keeps just the low eight bits: 2048
    // would read as success.
    exit(1);
}
