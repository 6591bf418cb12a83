// DNS answers: the whole datagram through the resolver's answer reader (header, question,
// answer records), and the name decoding at every offset of it (labels and compression
// pointers).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ns_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t *msg = (uint8_t *)malloc(size ? size : 1);
    if (!msg) return 0;
    memcpy(msg, data, size);
    ns_dns_answer a;
    if (ns_dns_read_answer(msg, size, &a) == 0) {
        if (size < 12 || size > 512 || a.question_len > size - 12) abort();
        if (a.question_len && a.question_len < 5) abort();  // a name (one byte at least), type, class
    }
    char out[256];
    for (size_t off = 0; off < size && off < 512; off++) {
        size_t n = ns_dns_parse_name(msg, size, off, out);
        if (n > size - off || strlen(out) > 255) abort();
    }
    free(msg);
    return 0;
}
