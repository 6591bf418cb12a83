// Bounded copy and append with the BSD semantics.
//
// strlcpy copies at most size-1 bytes and NUL-terminates when size > 0; it returns strlen(src), so a
// result >= size means the copy was cut. strlcat appends src to the text in dst, writing at most
// size - strlen(dst) - 1 bytes, and NUL-terminates; it returns strlen(dst) + strlen(src) (>= size
// means cut), or size + strlen(src) without writing anything when dst holds no NUL within size bytes.
//
// A C library that already declares them (glibc 2.38 and later, musl, the BSDs) provides them with the
// same semantics; then this header only includes <string.h> and STRL_FROM_LIBC is 1.
#pragma once

#include <cstddef>
#include <string.h>

#ifndef STRL_FROM_LIBC
#if defined(__GLIBC__) && !defined(__UCLIBC__)
#if (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38)) && defined(__USE_MISC)
#define STRL_FROM_LIBC 1
#endif
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
#define STRL_FROM_LIBC 1
#elif !defined(__GLIBC__) && !defined(__UCLIBC__) && defined(__linux__) && defined(_GNU_SOURCE)
#define STRL_FROM_LIBC 1  // musl declares them for _GNU_SOURCE / _BSD_SOURCE
#endif
#endif
#ifndef STRL_FROM_LIBC
#define STRL_FROM_LIBC 0
#endif

#if !STRL_FROM_LIBC
extern "C" {
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
}
#endif
