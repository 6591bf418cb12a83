// DNS name decoding of answers: every offset of the message, labels and compression pointers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ns_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t *msg = (uint8_t *)malloc(size ? size : 1);
    if (!msg) return 0;
    memcpy(msg, data, size);
    char out[256];
    for (size_t off = 0; off < size && off < 512; off++) {
        size_t n = ns_dns_parse_name(msg, size, off, out);
        if (n > size - off || strlen(out) > 255) abort();
    }
    free(msg);
    return 0;
}
