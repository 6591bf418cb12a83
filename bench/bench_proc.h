// Process helpers of the benchmarks: the monotonic clock, core pinning, the CPU time a process
// used (from /proc/<pid>/stat), starting and ending child programs, a free loopback port,
// whole-file writes, temporary directories, settings from the environment, the median, and a
// temporary gateway tree for the cloud connection service.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Monotonic seconds.
inline double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

inline int ncpu() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

// Processes are pinned only with at least 6 cores.
inline bool pinning() { return ncpu() >= 6; }

// Pins the calling process (or thread) to one core when pinning().
inline void pin_to(int core) {
    if (!pinning()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core % ncpu(), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// CPU time of a process's threads in nanoseconds, from their scheduler statistics (far finer than
// the clock ticks of /proc/<pid>/stat); -1 when they cannot be read.
inline double cpu_ns_of_threads(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR *d = opendir(path);
    if (!d) return -1;
    double ns = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char file[320];
        snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", (int)pid, e->d_name);
        FILE *f = fopen(file, "r");
        if (!f) continue;
        unsigned long long run = 0;
        if (fscanf(f, "%llu", &run) == 1) ns = (ns < 0 ? 0 : ns) + (double)run;
        fclose(f);
    }
    closedir(d);
    return ns;
}

// CPU time of a process (all its threads), in seconds; 0 when it cannot be read.
inline double cpu_seconds(pid_t pid) {
    if (pid <= 0) return 0;
    double ns = cpu_ns_of_threads(pid);
    if (ns >= 0) return ns / 1e9;
    // utime + stime, in clock ticks.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char buf[2048];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state (3) ... utime (14), stime (15).
    int field = 2;
    for (const char *q = p + 1; *q && field < 15; q++) {
        if (*q != ' ') continue;
        field++;
        if (field == 14) utime = strtoul(q + 1, nullptr, 10);
        if (field == 15) stime = strtoul(q + 1, nullptr, 10);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Starts a program (PATH searched) in cwd, pinned to core, its standard streams on /dev/null.
inline pid_t spawn(const std::vector<std::string> &args, const std::string &cwd, int core) {
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(core);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int nul = open("/dev/null", O_RDWR);
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
        }
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM, then SIGKILL after 2 s; reaped.
inline void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st;
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
}

// A port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && getsockname(fd, (sockaddr *)&sa, &sl) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0) close(fd);
    return port ? port : (uint16_t)(20000 + getpid() % 20000);
}

// Writes a file whole; false on failure.
inline bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// Copies a program (mode 0755); false on failure.
inline bool copy_file(const std::string &from, const std::string &to) {
    FILE *in = fopen(from.c_str(), "rb");
    if (!in) return false;
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
    fclose(in);
    if (!write_file(to, data)) return false;
    return chmod(to.c_str(), 0755) == 0;
}

// Polls pred every 2 ms for seconds at the most; its last answer.
inline bool wait_until(const std::function<bool()> &pred, double seconds) {
    double end_at = now_s() + seconds;
    while (now_s() < end_at) {
        if (pred()) return true;
        usleep(2000);
    }
    return pred();
}

inline void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

// A listening socket on 127.0.0.1 at a port of the kernel's choice (left in *port); -1 on failure.
inline int listen_tcp(uint16_t *port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A new directory /tmp/<name>.XXXXXX; "" when it cannot be made.
inline std::string temp_dir(const char *name) {
    std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Removes a directory and all below it; says so when that fails.
inline void remove_tree(const std::string &dir) {
    std::string rm = "rm -rf '" + dir + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

// Seconds from the environment: def when unset or not above 0.
inline double env_seconds(const char *name, double def) {
    const char *v = getenv(name);
    double s = v ? atof(v) : def;
    return s > 0 ? s : def;
}

// A count from the environment: def when unset, at least 1.
inline int env_count(const char *name, int def) {
    const char *v = getenv(name);
    int n = v ? atoi(v) : def;
    return n < 1 ? 1 : n;
}

// A program from the environment: def when unset or empty.
inline std::string env_program(const char *name, const char *def) {
    const char *v = getenv(name);
    return v && *v ? v : def;
}

// The median; an even count averages the middle two (0 for none).
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- the cloud connection service in a temporary gateway tree ----------------------------------

// The sibling services it links to, each on the unix socket <name>.us in the tree's root.
inline const char *const connect_siblings[5] = {"core", "exec", "scrollery", "keystead", "scheduler"};

// Lays out root/services/connect: the program copied in, services.json naming the siblings
// (enabled or not, with the links' "timeout" when one is given) and config.cfg with the text
// given. The program's path there; "" on failure.
inline std::string connect_tree(const std::string &root, const std::string &binary, bool siblings_enabled,
                                const std::string &config, int link_timeout_ms = 0) {
    std::string dir = root + "/services/connect";
    mkdir(root.c_str(), 0750);
    mkdir((root + "/services").c_str(), 0750);
    mkdir(dir.c_str(), 0750);
    if (!copy_file(binary, dir + "/connect")) return "";
    std::string links = "[";
    for (const char *name : connect_siblings)
        links += std::string(links.size() > 1 ? "," : "") + "{\"name\":\"" + name + "\",\"unix_socket\":\"" + name +
            ".us\"" + (siblings_enabled ? "" : ",\"enabled\":0") +
            (link_timeout_ms ? ",\"timeout\":" + std::to_string(link_timeout_ms) : std::string()) + "}";
    if (!write_file(dir + "/services.json", links + "]") || !write_file(dir + "/config.cfg", config)) return "";
    return dir + "/connect";
}

// Starts a program in the tree's root on a core, through a wrapper when one is given (the
// tests' private resolver).
inline pid_t start_in_tree(const std::string &root, const std::string &program, const char *wrapper, int core) {
    std::vector<std::string> args;
    if (wrapper && *wrapper) args.push_back(wrapper);
    args.push_back(program);
    return spawn(args, root, core);
}
