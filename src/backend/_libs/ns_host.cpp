/*
 * Answers two questions about the machine from the kernel's own records: a hardware address and
 * the IPv4 addresses. The hardware address comes from sysfs text if possible, otherwise from ioctl
 * calls on a throwaway datagram socket; each source writes the digits only on success, so the
 * zeros set beforehand survive a miss. The address functions share the interface list helper with
 * that fallback, and the text form is built on the numeric one. No descriptor stays open between
 * calls.
 */
#include "ns_host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

static const char NET_DIR[] = "/sys/class/net";
static const char HEX_UPPER[] = "0123456789ABCDEF";

// 12 hex digits of an "address" file: separators and anything else skipped, a-f made upper case.
// True when 12 digits were found and they are not all "0".
static bool mac_from_sysfs(const char *name, char *out) {
    char path[sizeof NET_DIR + NAME_MAX + 16];
    int n = snprintf(path, sizeof path, "%s/%s/address", NET_DIR, name);
    if (n < 0 || (size_t)n >= sizeof path) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Exactly the length of "00:1a:2b:3c:4d:5e", so one read takes the whole address and leaves
    // the newline; that text yields "001A2B3C4D5E".
    char text[17];
    ssize_t got;
    do got = read(fd, text, sizeof text);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0) return false;
    char digits[12];
    size_t count = 0;
    bool nonzero = false;
    for (ssize_t i = 0; i < got && count < sizeof digits; i++) {
        char ch = text[i];
        if (ch >= 'a' && ch <= 'f') ch = (char)(ch - 'a' + 'A');
        else if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) continue;
        if (ch != '0') nonzero = true;
        digits[count++] = ch;
    }
    if (count != sizeof digits || !nonzero) return false;
    memcpy(out, digits, sizeof digits);
    return true;
}

static bool mac_from_directory(char *out) {
    DIR *d = opendir(NET_DIR);
    if (!d) return false;
    bool found = false;
    struct dirent *e;
    while (!found && (e = readdir(d)) != nullptr) {
        if (e->d_name[0] == '.' || strcmp(e->d_name, "lo") == 0) continue;
        found = mac_from_sysfs(e->d_name, out);
    }
    closedir(d);
    return found;
}

// The interface list of the kernel, with room for max entries; the count, -1 on failure.
static int interface_list(int sock, struct ifreq *list, int max) {
    struct ifconf ifc;
    memset(&ifc, 0, sizeof ifc);
    memset(list, 0, sizeof(struct ifreq) * (size_t)max);
    // In: the bytes available. Out: the bytes the kernel filled, so three interfaces come back as
    // three times sizeof(struct ifreq).
    ifc.ifc_len = (int)(sizeof(struct ifreq) * (size_t)max);
    ifc.ifc_req = list;
    if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) return -1;
    int count = ifc.ifc_len / (int)sizeof(struct ifreq);
    return count < max ? count : max;
}

static bool mac_from_kernel(char *out) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    struct ifreq list[32];
    int count = interface_list(sock, list, 32);
    bool found = false;
    for (int i = 0; i < count && !found; i++) {
        struct ifreq req;
        memset(&req, 0, sizeof req);
        memcpy(req.ifr_name, list[i].ifr_name, IFNAMSIZ);
        req.ifr_name[IFNAMSIZ - 1] = 0;
        if (ioctl(sock, SIOCGIFFLAGS, &req) < 0) break;
        // The flags share a union with the hardware address, so they must be tested before the
        // next ioctl overwrites them.
        if (req.ifr_flags & IFF_LOOPBACK) continue;
        if (ioctl(sock, SIOCGIFHWADDR, &req) < 0) continue;
        const unsigned char *hw = (const unsigned char *)req.ifr_hwaddr.sa_data;
        for (int k = 0; k < 6; k++) {
            // High half first: 0x1A gives "1", then "A".
            out[2 * k] = HEX_UPPER[hw[k] >> 4];
            out[2 * k + 1] = HEX_UPPER[hw[k] & 0x0F];
        }
        found = true;
    }
    close(sock);
    return found;
}

void ns_get_mac(char *out) {
    if (!out) return;
    memset(out, '0', 12);
    // The sources write only the 12 digits, so the terminator must be set here.
    memset(out + 12, 0, 6);
    if (mac_from_directory(out)) return;
    if (mac_from_kernel(out)) return;
    memset(out, '0', 12);
}

int ns_get_local_ip_ex(uint32_t *out, size_t size) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    struct ifreq list[50];
    int count = interface_list(sock, list, 50);
    close(sock);
    if (count < 0) return 0;
    // With a null out there is no room and the result is 0, not the number of addresses available.
    size_t room = out ? size / sizeof(uint32_t) : 0;
    size_t stored = 0;
    uint32_t last = 0;
    for (int i = 0; i < count; i++) {
        if (list[i].ifr_addr.sa_family != AF_INET) continue;
        struct sockaddr_in sin;
        memcpy(&sin, &list[i].ifr_addr, sizeof sin);
        uint32_t ip = ntohl(sin.sin_addr.s_addr);
        if (ip == 0x7F000001u || ip == last) continue;
        last = ip;
        if (stored < room) out[stored++] = ip;
    }
    return (int)stored;
}

const char *ns_get_local_ip(void) {
    uint32_t ips[63];
    int count = ns_get_local_ip_ex(ips, sizeof ips);
    size_t len = 0;
    ns_temp_buf[0] = 0;
    for (int i = 0; i < count; i++) {
        char quad[16];
        ns_iptostr_ex(quad, ips[i]);
        size_t need = strlen(quad) + (i ? 1 : 0);
        // Stops before an address that would not fit whole, keeping a byte for the NUL. The list
        // helper yields at most 50 entries here, so the longest text is 50 * 15 + 49 = 799
        // characters.
        if (len + need > 1023 || len + need >= sizeof ns_temp_buf) break;
        if (i) ns_temp_buf[len++] = ',';
        // The NUL is copied too, so the text is complete after each pass; the next comma
        // overwrites it.
        memcpy(ns_temp_buf + len, quad, strlen(quad) + 1);
        len += strlen(quad);
    }
    return ns_temp_buf;
}
