// The errors file: "errors.json" beside the executable lists every registered code from errmin to
// errmax as [{"name":"NS_ERROR_OVERFLOW","code":2300,"desc":...},...] (compact). A "desc" member
// added to the previous file by hand is kept, as compact JSON, for every code that is still
// registered. The file is replaced atomically and only when its text changes. An old file that is
// not a JSON array (a broken hand edit) is first kept as "errors.json.bad" (reported on standard
// error); when that copy cannot be written, the old file is left as it is. So is an old file that is
// there but cannot be read (no permission, not a regular file), with one line on standard error.
#pragma once

#include <cstddef>
#include <string>

// Results of errlist and errlist_write.
#define ERRLIST_UNCHANGED 0
#define ERRLIST_WRITTEN 1
#define ERRLIST_FAILED (-1)  // reported on standard error; the old file is left as it was

// The new text for the current registry, keeping the descriptions of old_text (the previous file's
// text, or NULL). An old text that is not a JSON array contributes nothing.
std::string errlist_text(const char *old_text, size_t old_len);
// Rewrites the errors file at path when its text changed.
int errlist_write(const char *path);
// errlist_write of "errors.json" beside the executable.
int errlist(void);
