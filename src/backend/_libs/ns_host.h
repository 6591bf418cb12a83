// Host network information: the MAC address that identifies the gateway and the host's IPv4
// addresses. Both are answered on the spot with system calls that do not block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ns.h"

// The MAC address of the first usable interface as 12 upper-case hex digits without separators,
// NUL-terminated, in out (at least 18 bytes; the bytes after the digits are NUL). Looks at
// "/sys/class/net/<name>/address" in directory order (skipping "lo", names beginning with "."
// and all-zero addresses), then at the kernel's interface list (SIOCGIFCONF, loopback
// interfaces skipped). "000000000000" when neither gives an address.
void ns_get_mac(char *out);

// Stores the host's IPv4 addresses (host byte order) in out, which has room for size bytes
// (size / 4 addresses), in the kernel's interface order: 127.0.0.1, 0.0.0.0 and an address equal
// to the one stored before it are left out. The number stored; 0 when the list cannot be had.
int ns_get_local_ip_ex(uint32_t *out, size_t size);

// The addresses of ns_get_local_ip_ex (at most 63) as dotted quads joined by ",", in ns_temp_buf
// (valid until the next call that writes it); "" when there are none.
const char *ns_get_local_ip(void);
