// Error registry: every error code of the system gets a text.
//
//   1 … 1999     operating-system error numbers (strerror)
//   2000 … 9999  registry slots, each registered once per process under an upper-case name
//   -1           generic failure ("ERROR")
//   -32700, -32600, -32601, -32602, -32603   the JSON-RPC 2.0 standard errors
//
// A module registers its band from its initialisation, either code by code:
//
//     ERR_REG(2300, "NS_ERROR_OVERFLOW");
//     ERR_REG_NAME(NS_ERROR_OVERFLOW);        // the name is the constant's own spelling
//
// or from a table:
//
//     static const err_name ns_errors[] = {{2300, "NS_ERROR_OVERFLOW"}, ...};
//     ERR_REG_TABLE(ns_errors);
//
// Registering a code again under the same name is allowed. Registering a code that already holds a
// different name is a programming error: the failed condition, the source file, line and routine
// are printed on standard error and the program stops (abort, in every build type).
// Names are constant texts of the registering module: the registry neither copies nor frees them.
#pragma once

#include <cstddef>
#include <cstdint>

#define ERR_OFFSET 2000
#define ERR_SLOTS 8000  // slots for the codes 2000 … 9999
#define ERR_BUFFER_SIZE 256

// Results of a registration.
#define ERR_REG_OK 0        // stored, or the same name was already there
#define ERR_REG_RANGE (-2)  // the code lies outside 2000 … 9999 (or the name is NULL)

struct err_name {
    int code;
    const char *name;
};

extern const char *errcodes[ERR_SLOTS];
extern uint16_t errmin;                  // lowest code registered so far (10000 at start)
extern uint16_t errmax;                  // highest code registered so far (0 at start)
extern char errbuffer[ERR_BUFFER_SIZE];  // formatted results of errstr and errs

// One registration step with the conflicting-name check; file, line and func name the caller
// in the report of a conflict (NULL is accepted).
int errreg_at(int code, const char *name, const char *file, int line, const char *func);
// errreg_at without a source location.
int errreg(int code, const char *name);
// Registers count entries; returns ERR_REG_OK when all were accepted, else the first failure.
int errreg_table_at(const err_name *table, size_t count, const char *file, int line, const char *func);
int errreg_table(const err_name *table, size_t count);

#define ERR_REG(code, name) errreg_at((code), (name), __FILE__, __LINE__, __func__)
#define ERR_REG_NAME(code) errreg_at((code), #code, __FILE__, __LINE__, __func__)
#define ERR_REG_TABLE(table) errreg_table_at((table), sizeof(table) / sizeof((table)[0]), __FILE__, __LINE__, __func__)

// Stores a name without the name check (an existing name is replaced); codes outside
// 2000 … 9999 are ignored.
void errset(int code, const char *name);
// Empties every slot; errmin and errmax keep their values.
void errclear(void);

// The text of a code; NULL for 0. Texts formatted into errbuffer last until the next such call.
const char *errstr(int code);
// The registered name of a code from 2000 to 7999, else NULL.
const char *errexst(int code);
// For a code without a registered name: text when given, else errstr. For a registered code:
// the name when text is NULL or equal to it, else "NAME (text)" in errbuffer.
const char *errs(int code, const char *text);
// "ok" for 0, else errs.
const char *errok(int code, const char *text);
// Prints "message: errstr\n" (or "errstr\n" without a format) to standard error and exits with 1.
[[noreturn]] void errexit(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
