/*
 * Fallback definitions, compiled only where STRL_FROM_LIBC is 0; both measure the strings first,
 * then copy with memcpy and add the NUL themselves.
 */
#include "strl.h"

#if !STRL_FROM_LIBC

extern "C" {

size_t strlcpy(char *dst, const char *src, size_t size) {
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t strlcat(char *dst, const char *src, size_t size) {
    size_t dlen = strnlen(dst, size);
    size_t slen = strlen(src);
    if (dlen == size) return size + slen;  // no NUL within size bytes: nothing written
    // Cannot wrap, since dlen < size here: size 8 and dlen 5 leave room 2.
    size_t room = size - dlen - 1;
    size_t n = slen < room ? slen : room;
    memcpy(dst + dlen, src, n);
    dst[dlen + n] = '\0';
    return dlen + slen;
}

}  // extern "C"

#endif
