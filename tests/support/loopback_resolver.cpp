// Linked into every test and fixture program (not part of the support library): before main
// runs, the resolver is pointed at the loopback-only file (resolver.h).
#include "ns.h"
#include "resolver.h"

namespace {

struct LoopbackResolver {
    LoopbackResolver() {
        ns_param_dns_resolv_conf = TEST_RESOLV_CONF;
        ns_param_dns_servers = nullptr;
    }
} loopback_resolver;

}  // namespace
