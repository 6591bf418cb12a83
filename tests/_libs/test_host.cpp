// Host network information, each case in a child that enters a network namespace of its own
// (and a mount namespace, so that "/sys/class/net" can be a real sysfs of that namespace or a
// staged directory). Interfaces are bridges made with `ip`; nothing is sent on them.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ns.h"
#include "ns_host.h"

namespace {

// ---- inside the child ------------------------------------------------------------------------

int report_fd = -1;

[[noreturn]] void child_say(const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = write(report_fd, text.data() + off, text.size() - off);
        if (w <= 0) break;
        off += (size_t)w;
    }
    _exit(0);
}

[[noreturn]] void child_skip(const std::string &why) { child_say("SKIP " + why); }

// Runs a program with an argument list and waits for it; true when it exited 0.
bool run(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ip(const std::vector<std::string> &args) {
    std::vector<std::string> full = {"ip"};
    full.insert(full.end(), args.begin(), args.end());
    if (!run(full)) {
        std::string line;
        for (const auto &a : full) line += a + " ";
        child_skip("cannot run: " + line);
    }
}

void bridge(const std::string &name, const char *mac, const std::vector<std::string> &addrs) {
    ip({"link", "add", name, "type", "bridge"});
    if (mac) ip({"link", "set", "dev", name, "address", mac});
    for (const auto &a : addrs) {
        // "addr/len" or "addr/len label name:n"
        size_t sp = a.find(' ');
        if (sp == std::string::npos) ip({"addr", "add", a, "dev", name});
        else ip({"addr", "add", a.substr(0, sp), "dev", name, "label", a.substr(sp + 1)});
    }
    ip({"link", "set", "dev", name, "up"});
}

void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) child_say("FAIL cannot write " + path);
    fputs(text.c_str(), f);
    fclose(f);
}

// A staged "/sys/class/net": each entry a directory, with an "address" file when text is given.
struct Entry {
    const char *name;
    const char *address;  // nullptr: no address file
};

void stage_net_dir(const std::vector<Entry> &entries) {
    if (mount("staged", "/sys/class/net", "tmpfs", 0, "mode=0755") != 0)
        child_skip(std::string("cannot mount tmpfs on /sys/class/net: ") + strerror(errno));
    for (const auto &e : entries) {
        std::string dir = std::string("/sys/class/net/") + e.name;
        if (mkdir(dir.c_str(), 0755) != 0) child_say("FAIL mkdir " + dir);
        if (e.address) write_file(dir + "/address", e.address);
    }
}

void no_net_dir() {
    if (mount("staged", "/sys/class", "tmpfs", 0, "mode=0755") != 0)
        child_skip(std::string("cannot mount tmpfs on /sys/class: ") + strerror(errno));
}

void fresh_sysfs() {
    if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
        child_skip(std::string("cannot mount sysfs: ") + strerror(errno));
}

// ---- in the test -----------------------------------------------------------------------------

// Runs body in a child inside new network and mount namespaces (loopback up); the child's
// report: "OK <text>", "SKIP <why>" or "FAIL <why>".
std::string in_netns(void (*body)()) {
    int fds[2];
    if (pipe(fds) != 0) return "FAIL pipe";
    pid_t pid = fork();
    if (pid < 0) return "FAIL fork";
    if (pid == 0) {
        close(fds[0]);
        report_fd = fds[1];
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            child_skip(std::string("no network namespace: ") + strerror(errno));
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            child_skip(std::string("cannot make mounts private: ") + strerror(errno));
        ip({"link", "set", "dev", "lo", "up"});
        body();
        child_say("FAIL body said nothing");
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        int r = poll(&p, 1, 20000);
        if (r <= 0) {
            kill(pid, SIGKILL);
            out = "FAIL child timed out";
            break;
        }
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out.empty()) return "FAIL child ended without a report";
    return out;
}

// The child's report must be "OK <expected>"; a child that could not set up skips the test.
#define EXPECT_CHILD(expected, ...)                                      \
    do {                                                                 \
        std::string got_ = in_netns(__VA_ARGS__);                        \
        if (got_.rfind("SKIP ", 0) == 0) GTEST_SKIP() << got_.substr(5); \
        EXPECT_EQ(got_, std::string("OK ") + (expected));                \
    } while (0)

std::string mac() {
    char out[18];
    memset(out, 'x', sizeof out);
    ns_get_mac(out);
    for (int i = 12; i < 18; i++)
        if (out[i] != 0) return "tail not NUL";
    return std::string(out);
}

// ---- MAC address -----------------------------------------------------------------------------

TEST(NsGetMac, ReadsAddressFileAsUpperCaseDigits) {
    EXPECT_CHILD(
        "0242AC110002", +[] {
            stage_net_dir({{"eth0", "02:42:ac:11:00:02\n"}});
            child_say("OK " + mac());
        });
}

TEST(NsGetMac, SkipsLoopbackHiddenZeroShortAndMissingEntries) {
    // Every staged entry is unusable and the namespace has only loopback: nothing is found.
    EXPECT_CHILD(
        "000000000000", +[] {
            stage_net_dir({{"lo", "aa:bb:cc:dd:ee:ff\n"},
                           {".hidden", "12:34:56:78:9a:bc\n"},
                           {"eth9", "00:00:00:00:00:00\n"},
                           {"eth8", "02:42\n"},
                           {"eth7", nullptr},
                           {"eth6", ""}});
            child_say("OK " + mac());
        });
}

TEST(NsGetMac, ReadsAtMost17BytesAndSkipsSeparators) {
    // 17 bytes hold the digits 0242AC11000 only when the separators count: one digit short.
    EXPECT_CHILD(
        "000000000000", +[] {
            stage_net_dir({{"eth0", "-0:2:4:2:a:c:1:1:0:0:0:2\n"}});
            child_say("OK " + mac());
        });
    EXPECT_CHILD(
        "0242ACFF0102", +[] {
            stage_net_dir({{"eth0", "0242AcFf0102EEEEEEEE\n"}});
            child_say("OK " + mac());
        });
}

TEST(NsGetMac, FallsBackToInterfaceListWhenDirectoryGivesNothing) {
    EXPECT_CHILD(
        "021122334455", +[] {
            stage_net_dir({{"eth9", "00:00:00:00:00:00\n"}});
            bridge("br0", "02:11:22:33:44:55", {"10.9.8.7/24"});
            child_say("OK " + mac());
        });
}

TEST(NsGetMac, FallsBackWhenDirectoryIsMissing) {
    EXPECT_CHILD(
        "02ABCDEF0123", +[] {
            no_net_dir();
            bridge("br0", "02:ab:cd:ef:01:23", {"10.9.8.7/24"});
            child_say("OK " + mac());
        });
}

TEST(NsGetMac, InterfaceWithoutIpv4IsFoundInSysfsOnly) {
    // The kernel list holds only interfaces with IPv4 addresses; the real sysfs of the
    // namespace lists the bridge anyway.
    EXPECT_CHILD(
        "02AABBCCDDEE", +[] {
            bridge("br0", "02:aa:bb:cc:dd:ee", {});
            fresh_sysfs();
            child_say("OK " + mac());
        });
    EXPECT_CHILD(
        "000000000000", +[] {
            bridge("br0", "02:aa:bb:cc:dd:ee", {});
            no_net_dir();
            child_say("OK " + mac());
        });
}

TEST(NsGetMac, NullOutputIsIgnored) { ns_get_mac(nullptr); }

// ---- IPv4 addresses --------------------------------------------------------------------------

TEST(NsGetLocalIp, ListsAddressesWithoutLoopbackInKernelOrder) {
    EXPECT_CHILD(
        "192.168.1.10,10.0.0.5", +[] {
            bridge("br0", nullptr, {"192.168.1.10/24", "10.0.0.5/8 br0:1"});
            child_say(std::string("OK ") + ns_get_local_ip());
        });
}

TEST(NsGetLocalIp, ConsecutiveRepeatsListedOnce) {
    EXPECT_CHILD(
        "10.1.1.1,10.2.2.2,10.1.1.1", +[] {
            bridge("br0", nullptr, {"10.1.1.1/32"});
            bridge("br1", nullptr, {"10.1.1.1/32"});
            bridge("br2", nullptr, {"10.2.2.2/32"});
            bridge("br3", nullptr, {"10.1.1.1/32"});
            child_say(std::string("OK ") + ns_get_local_ip());
        });
}

TEST(NsGetLocalIp, OnlyLoopbackGivesEmptyText) {
    EXPECT_CHILD(
        "[] 0", +[] {
            strcpy(ns_temp_buf, "stale");
            uint32_t ips[4] = {1, 2, 3, 4};
            int n = ns_get_local_ip_ex(ips, sizeof ips);
            child_say("OK [" + std::string(ns_get_local_ip()) + "] " + std::to_string(n));
        });
}

TEST(NsGetLocalIp, StoresOnlyWhatFitsInHostOrder) {
    EXPECT_CHILD(
        "2 C0A8010A 0A000005 DEADBEEF 0", +[] {
            bridge("br0", nullptr, {"192.168.1.10/24", "10.0.0.5/8 br0:1", "10.0.0.6/8 br0:2"});
            uint32_t ips[3] = {0, 0, 0xDEADBEEFu};
            int n = ns_get_local_ip_ex(ips, 2 * sizeof(uint32_t) + 3);  // room for two
            char line[128];
            snprintf(line, sizeof line, "OK %d %08X %08X %08X", n, ips[0], ips[1], ips[2]);
            int none = ns_get_local_ip_ex(ips, 3);
            snprintf(line + strlen(line), sizeof line - strlen(line), " %d", none);
            child_say(line);
        });
}

TEST(NsGetLocalIp, KernelListHasRoomForFiftyEntries) {
    // Loopback and 60 addresses: the list holds 50 entries, loopback is one of them.
    std::string expected;
    for (int i = 1; i <= 49; i++) expected += (i > 1 ? ",10.3.0." : "10.3.0.") + std::to_string(i);
    EXPECT_CHILD(
        expected, +[] {
            ip({"link", "add", "br0", "type", "bridge"});
            std::string batch;
            for (int i = 1; i <= 60; i++)
                batch += "addr add 10.3.0." + std::to_string(i) + "/32 dev br0 label br0:" + std::to_string(i) + "\n";
            char path[] = "/tmp/ns_host_batch_XXXXXX";
            int fd = mkstemp(path);
            if (fd < 0) child_say("FAIL mkstemp");
            close(fd);
            write_file(path, batch);
            bool ok = run({"ip", "-batch", path});
            unlink(path);
            if (!ok) child_skip("ip -batch failed");
            child_say(std::string("OK ") + ns_get_local_ip());
        });
}

}  // namespace
