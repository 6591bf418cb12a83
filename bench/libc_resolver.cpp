// The C library's stub resolver for bench_dns, in a unit of its own (its headers and the network
// core's both define ns_type).
#include "libc_resolver.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>

static struct __res_state rs;

bool libc_resolver_init(void) {
    memset(&rs, 0, sizeof rs);
    return res_ninit(&rs) == 0 && rs.nscount == 1 && rs.nsaddr_list[0].sin_addr.s_addr == htonl(0x7F000001);
}

uint32_t libc_resolve(const char *name) {
    unsigned char answer[512];
    int n = res_nquery(&rs, name, ns_c_in, ns_t_a, answer, sizeof answer);
    ns_msg msg;
    ns_rr rr;
    uint32_t ip = 0;
    if (n > 0 && ns_initparse(answer, n, &msg) == 0)
        for (int i = 0; i < ns_msg_count(msg, ns_s_an) && !ip; i++)
            if (ns_parserr(&msg, ns_s_an, i, &rr) == 0 && ns_rr_type(rr) == ns_t_a && ns_rr_rdlen(rr) == 4)
                memcpy(&ip, ns_rr_rdata(rr), 4);
    return ntohl(ip);
}

void libc_resolver_free(void) { res_nclose(&rs); }
