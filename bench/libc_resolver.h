// The C library's stub resolver (res_nquery), for comparison in bench_dns.
#pragma once

#include <cstdint>

// Reads /etc/resolv.conf; true when it names exactly one server, 127.0.0.1.
bool libc_resolver_init(void);
// One query of type A; the first address of the answer (host byte order), 0 on failure.
uint32_t libc_resolve(const char *name);
void libc_resolver_free(void);
