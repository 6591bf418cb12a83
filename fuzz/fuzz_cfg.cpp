// Configuration file reader: text -> lines -> rebuilt text; reading the rebuilt text and
// rebuilding it again gives the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfg.h"
#include "vector.h"

static std::optional<std::string> rebuild(std::string text) {
    ptr_vector *list = vector_init(0);
    if (!list) abort();
    cfg_read_file(text.data(), list);
    std::optional<std::string> out = cfg_get_vector_text(list);
    cfg_free_vector(list);
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The file reader hands the text on NUL-terminated: a NUL ends it.
    std::string text((const char *)data, size);
    text.resize(strnlen(text.c_str(), size));
    // A line ending in two CRs loses one per read (one final CR is the line end): a value that
    // ends in CR cannot be kept by this format, so such texts are left out.
    if (text.find("\r\r\n") != std::string::npos || text.ends_with("\r\r")) return 0;
    std::optional<std::string> once = rebuild(text);
    if (!once) return 0;
    std::optional<std::string> twice = rebuild(*once);
    if (!twice || *twice != *once) abort();
    return 0;
}
