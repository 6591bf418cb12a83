// connect: the data pack: "load", the periodic check, the download into "download" and the
// unpacking through "unpack.sh" into the data directory.
//
// One pack is handled at a time: a download, then (after a 200, or after a 304 while the file
// has not been applied) the script, started without a shell in a process group of its own and
// reaped by the maintenance passes so that the loop never waits for it; a script that outlives
// cn_param_unpack_limit_ms is killed with its group. Its entries then replace those of the data
// directory, each renamed into place before anything of the old entry is removed. A "load" that
// comes meanwhile waits for the running one to end.
//
// The unpack's processes hold a lock on "unpack.lock" beside "temp", which names their group: an
// unpack lasts until the script is reaped and none of them holds it any more. The script dies
// with this process, and whatever of its group outlived a killed service is killed at the next
// start, before anything is unpacked again.
//
// A file counts as applied once "<file>.unpacked" beside it carries the file's modification
// time: only a complete unpack writes it, after the data directory's file system is synced, so a
// pack whose unpack was cut short (a stop, a kill, a reboot, a power cut) is unpacked again at the
// next 304.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connect.h"
#include "err.h"
#include "file.h"
#include "ns.h"
#include "ns_http.h"

uint32_t cn_param_unpack_limit_ms = 600000;

namespace {

// The longest wait between retries that back off after failed unpacks of one file.
constexpr int64_t retry_wait_max_ms = 3600000;

std::optional<uint64_t> last;        // ns_clock when the periodic check last started a download
bool downloading = false;            // a download awaits its response
uintptr_t download_seq = 0;          // number of the running download: the user pointer of its request
std::string download_path;           // its file
bool unpacking = false;              // processes of an unpack may run
pid_t unpack_pid = -1;               // the unpack script (leader of its process group) until reaped
pid_t unpack_group = 0;              // its group (0: not known)
std::optional<int> unpack_status;    // the script's wait status once reaped
bool unpack_killed = false;          // the group was sent SIGKILL
uint64_t unpack_started = 0;         // ns_clock when it started
std::string unpack_path;             // the file it unpacks
std::string lock_path;               // "unpack.lock": the group's id, locked by its processes
std::optional<std::string> pending;  // the latest "load" that came while another one ran
std::string failed_path;             // the file whose last unpacks failed
uint32_t unpack_failures = 0;        // how many in a row

bool busy(void) { return downloading || unpacking; }

void failed(void) { download_incomplete = 1; }

// The wait between retries: "server_timeout", doubled after each failed unpack of the same file
// beyond the first, up to an hour (or "server_timeout" when that is longer).
int64_t retry_wait(void) {
    int64_t wait = param_server_timeout;
    int64_t cap = std::max(wait, retry_wait_max_ms);
    for (uint32_t i = 1; i < unpack_failures && wait < cap; i++) wait *= 2;
    return std::min(wait, cap);
}

// ---- the applied marker --------------------------------------------------------------------

std::string marker_of(const std::string &path) { return path + ".unpacked"; }

// Whether the file was unpacked completely: its marker carries the file's modification time.
bool applied(const std::string &path) {
    struct stat fs, ms;
    if (stat(path.c_str(), &fs) != 0 || stat(marker_of(path).c_str(), &ms) != 0) return false;
    return fs.st_mtim.tv_sec == ms.st_mtim.tv_sec && fs.st_mtim.tv_nsec == ms.st_mtim.tv_nsec;
}

void mark_applied(const std::string &path) {
    struct stat fs;
    std::string marker = marker_of(path);
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && stat(path.c_str(), &fs) == 0) {
        struct timespec times[2] = {fs.st_mtim, fs.st_mtim};
        if (futimens(fd, times) == 0) {
            close(fd);
            return;
        }
    }
    int err = errno;
    if (fd >= 0) close(fd);
    unlink(marker.c_str());
    ns_rpc_log_app(nullptr, "unpack error: unable to mark %s: %s", path.c_str(), strerror(err));
}

// A plain file name: not empty, not "." or "..", no "/".
bool plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A name that the download's own files end in: the part file of a download, an applied marker.
bool reserved_name(const std::string &name) { return ends_with(name, ".part") || ends_with(name, ".unpacked"); }

// The entry src replaces dst. A file over a file (or over nothing) is one rename; where a
// directory is involved on either side, the old entry is renamed aside first, the new one
// renamed in, then the old one removed, and the old one comes back when the rename fails.
bool replace_entry(const std::string &src, const std::string &dst, const std::string &aside, bool src_dir) {
    struct stat ds;
    bool exists = lstat(dst.c_str(), &ds) == 0;
    if (!exists || (!src_dir && !S_ISDIR(ds.st_mode))) {
        if (rename(src.c_str(), dst.c_str()) == 0) return true;
        ns_rpc_log_app(nullptr, "- error: unable to move %s => %s: %s", src.c_str(), dst.c_str(), strerror(errno));
        return false;
    }
    struct stat as;
    if (lstat(aside.c_str(), &as) == 0 && file_remove(aside.c_str()) != 0) {
        ns_rpc_log_app(nullptr, "- error: unable to remove %s: %s", aside.c_str(), strerror(errno));
        return false;
    }
    if (rename(dst.c_str(), aside.c_str()) != 0) {
        ns_rpc_log_app(nullptr, "- error: unable to move %s => %s: %s", dst.c_str(), aside.c_str(), strerror(errno));
        return false;
    }
    if (rename(src.c_str(), dst.c_str()) != 0) {
        int err = errno;
        if (rename(aside.c_str(), dst.c_str()) != 0)
            ns_rpc_log_app(nullptr, "- error: unable to move %s => %s: %s", aside.c_str(), dst.c_str(),
                           strerror(errno));
        ns_rpc_log_app(nullptr, "- error: unable to move %s => %s: %s", src.c_str(), dst.c_str(), strerror(err));
        return false;
    }
    if (file_remove(aside.c_str()) != 0)
        ns_rpc_log_app(nullptr, "- error: unable to remove %s: %s", aside.c_str(), strerror(errno));
    return true;
}

// Removes from the directory name (relative to the directory at, shown as path) whatever is
// neither a regular file nor a directory, at every depth, without following links; each is
// logged. false when a part of the tree cannot be read or such an entry cannot be removed.
bool prune_tree(int at, const char *name, const std::string &path) {
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        ns_rpc_log_app(nullptr, "- error: unable to open %s: %s", path.c_str(), strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    bool ok = true;
    for (const std::string &name : names) {
        std::string p = path + "/" + name;
        struct stat st;
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ns_rpc_log_app(nullptr, "- error: unable to read %s: %s", p.c_str(), strerror(errno));
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            if (!prune_tree(dirfd(d), name.c_str(), p)) ok = false;
        } else if (!S_ISREG(st.st_mode)) {
            ns_rpc_log_app(nullptr, "- skipped %s: not a file or directory", p.c_str());
            if (unlinkat(dirfd(d), name.c_str(), 0) != 0) {
                ns_rpc_log_app(nullptr, "- error: unable to remove %s: %s", p.c_str(), strerror(errno));
                ok = false;
            }
        }
    }
    closedir(d);
    return ok;
}

// Moves the entries of temp_dir whose names do not begin with "." into the data directory and
// syncs its file system. Links, devices, FIFOs and sockets are skipped, inside directories too.
// true when every other entry moved and the sync succeeded.
bool move_entries(void) {
    DIR *d = opendir(temp_dir.c_str());
    if (!d) {
        ns_rpc_log_app(nullptr, "- error: unable to open %s: %s", temp_dir.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    const std::string data = param_data_dir ? param_data_dir : "";
    if (!names.empty()) file_mkpath(data.c_str(), CONNECT_DIR_MODE);
    unsigned missed = 0;
    for (const std::string &name : names) {
        std::string src = temp_dir + "/" + name;
        std::string dst = data + "/" + name;
        struct stat st;
        if (lstat(src.c_str(), &st) != 0) {
            ns_rpc_log_app(nullptr, "- error: unable to read %s: %s", src.c_str(), strerror(errno));
            missed++;
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            ns_rpc_log_app(nullptr, "- skipped %s: not a file or directory", src.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode) && !prune_tree(AT_FDCWD, src.c_str(), src)) {
            missed++;
            continue;
        }
        if (!replace_entry(src, dst, data + "/." + name + ".old", S_ISDIR(st.st_mode))) missed++;
    }
    if (missed) ns_rpc_log_app(nullptr, "unpack error: %u of %zu entries not moved", missed, names.size());
    if (missed || names.empty()) return missed == 0;
    // What the script wrote is on the disk before the pack counts as applied.
    int fd = open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && syncfs(fd) == 0) {
        close(fd);
        return true;
    }
    ns_rpc_log_app(nullptr, "unpack error: unable to sync %s: %s", data.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return false;
}

// A failed unpack of unpack_path: counted for the backing-off retries, and retried.
void unpack_failed(void) {
    if (unpack_path != failed_path) {
        failed_path = unpack_path;
        unpack_failures = 0;
    }
    unpack_failures++;
    failed();
}

// Whether a process of an unpack still holds the lock.
bool lock_held(void) {
    int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

void kill_unpack(void) {
    if ((unpack_group <= 0 || kill(-unpack_group, SIGKILL) != 0) && unpack_pid > 0) kill(unpack_pid, SIGKILL);
    unpack_killed = true;
}

// Empties temp_dir and starts "unpack.sh" with (file, temp_dir), holding the lock; the passes
// reap it.
void unpack_data(const std::string &path) {
    if (!file_exists(path.c_str())) return;
    ns_rpc_log_app(nullptr, "unpack data");
    unpack_path = path;
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0 || ftruncate(lock, 0) != 0) {
        ns_rpc_log_app(nullptr, "unpack error: unable to lock %s: %s", lock_path.c_str(), strerror(errno));
        if (lock >= 0) close(lock);
        unpack_failed();
        return;
    }
    file_mkpath(temp_dir.c_str(), CONNECT_DIR_MODE);
    if (file_remove_dir_content(temp_dir.c_str()) != 0) {
        ns_rpc_log_app(nullptr, "unpack error: unable to empty %s: %s", temp_dir.c_str(), strerror(errno));
        close(lock);
        unpack_failed();
        return;
    }
    std::optional<std::string> script = file_exedir("unpack.sh");
    pid_t pid = cn_spawn({script.value_or("unpack.sh"), path, temp_dir}, lock);
    close(lock);  // the lock stays with the script's processes
    if (pid < 0) {
        ns_rpc_log_app(nullptr, "unpack failed with code %d", -1);
        unpack_failed();
        return;
    }
    unpacking = true;
    unpack_pid = unpack_group = pid;
    unpack_status.reset();
    unpack_killed = false;
    unpack_started = ns_clock();
}

// The script ended with the wait status st.
void unpack_ended(int st) {
    if (st != 0) {
        ns_rpc_log_app(nullptr, "unpack failed with code %d", st);
        unpack_failed();
        return;
    }
    if (!move_entries()) {
        unpack_failed();
        return;
    }
    mark_applied(unpack_path);
    ns_rpc_log_app(nullptr, "unpack complete");
    failed_path.clear();
    unpack_failures = 0;
    download_incomplete = 0;
}

// Per pass: reaps the script without waiting, kills its group at the time limit, and ends the
// unpack once the script is reaped and none of its processes holds the lock.
void unpack_poll(void) {
    if (!unpacking) return;
    if (unpack_pid > 0) {
        int st = 0;
        pid_t w = waitpid(unpack_pid, &st, WNOHANG);
        if (w == unpack_pid || (w < 0 && errno != EINTR)) {
            unpack_status = w < 0 ? -1 : st;
            unpack_pid = -1;
        }
    }
    bool running = unpack_pid > 0 || lock_held();
    if (running && !unpack_killed && ns_clock() - unpack_started >= cn_param_unpack_limit_ms) {
        ns_rpc_log_app(nullptr, "unpack error: not ended after %u ms, stopped", (unsigned)cn_param_unpack_limit_ms);
        kill_unpack();
    }
    if (running) return;
    unpacking = false;
    if (unpack_status) unpack_ended(*unpack_status);  // none for processes left by an earlier run
}

// Completion of a download; user is its number. A request that ends without a response (its
// connection freed first) counts as failed. A 304 means the file is current: the retries end,
// and a file that was not applied is unpacked again.
int cb_http(ns_http_connection *c, int ev, void *arg, void *user) {
    (void)c;
    if (!downloading || (uintptr_t)user != download_seq) return 0;
    if (ev == NS_HTTP_EV_DELETED) {
        downloading = false;
        ns_rpc_log_app(nullptr, "load data error: %s", "the connection ended without a response");
        failed();
        return 0;
    }
    if (ev != NS_HTTP_EV_RESPONSE) return 0;
    downloading = false;
    const http_response *resp = (const http_response *)arg;
    if (resp->error) {
        ns_rpc_log_app(nullptr, "load data error: %s", errs(resp->error, resp->error_text));
        failed();
    } else if (resp->status == 304) {
        ns_rpc_log_app(nullptr, "load data not needed - data is up to date");
        download_incomplete = 0;
        if (!applied(download_path)) unpack_data(download_path);
    } else if (resp->status == 200) {
        ns_rpc_log_app(nullptr, "load data complete");
        unlink(marker_of(download_path).c_str());
        unpack_failures = 0;  // new content
        unpack_data(download_path);
    } else {
        ns_rpc_log_app(nullptr, "load data failed, code: %u", (unsigned)resp->status);
        failed();
    }
    return 0;
}

}  // namespace

pid_t cn_spawn(const std::vector<std::string> &args, int lock_fd, bool report_exec) {
    if (args.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed exec is told through a pipe that a successful one closes: the child writes its
    // error number there.
    int report[2] = {-1, -1};
    if (report_exec && pipe2(report, O_CLOEXEC) != 0) return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int w = report[1];
        if (w >= 0) {
            close(report[0]);
            if (w <= 3) w = fcntl(w, F_DUPFD_CLOEXEC, 4);  // clear of descriptor 3
        }
        if (lock_fd >= 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            if (lock_fd == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(lock_fd, 3) != 3) _exit(127);
            char text[24];
            int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
            if (pwrite(3, text, (size_t)n, 0) != n) _exit(127);
        }
#ifdef SYS_close_range
        unsigned first = lock_fd >= 0 ? 4u : 3u;
        if (w >= 0 && (unsigned)w > first) syscall(SYS_close_range, first, (unsigned)w - 1, 0u);
        syscall(SYS_close_range, w >= 0 ? std::max(first, (unsigned)w + 1) : first, ~0u, 0u);
#endif
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        int e = errno;
        if (w >= 0 && write(w, &e, sizeof e) != (ssize_t)sizeof e) _exit(126);
        _exit(127);
    }
    int e = errno;
    if (pid > 0) setpgid(pid, pid);
    if (!report_exec) return pid;
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        errno = e;
        return -1;
    }
    int exec_error = 0;
    ssize_t n;
    do n = read(report[0], &exec_error, sizeof exec_error);
    while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n != (ssize_t)sizeof exec_error) return pid;  // the exec closed the pipe
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    errno = exec_error ? exec_error : ECHILD;
    return -1;
}

void download_data(const std::string &url) {
    if (busy()) {
        ns_rpc_log_app(nullptr, "download data skipped, another one is running: %s", url.c_str());
        return;
    }
    ns_rpc_log_app(nullptr, "download data: %s", url.c_str());
    size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    if (!plain_name(name)) {
        ns_rpc_log_app(nullptr, "load data error: not a plain file name: %s", name.c_str());
        return;
    }
    if (reserved_name(name)) {
        ns_rpc_log_app(nullptr, "load data error: reserved file name: %s", name.c_str());
        return;
    }
    std::string path = download_dir + "/" + name;
    if (path.size() >= FILE_PATH_MAX) {
        ns_rpc_log_app(nullptr, "load data error: path too long: %s", name.c_str());
        return;
    }
    file_mkpath(download_dir.c_str(), CONNECT_DIR_MODE);
    download_path = path;
    downloading = true;
    download_seq++;
    ns_http_connection *c =
        ns_http_download(url.c_str(), nullptr, (uint8_t)(param_server_check_cert != 0), (uint32_t)param_server_timeout,
                         path.c_str(), cb_http, (void *)download_seq);
    if (!c && downloading) {
        downloading = false;
        ns_rpc_log_app(nullptr, "load data error: %s", strerror(ENOMEM));
        failed();
    }
}

// The first check after start fires at once; a negative interval never fires.
void check_data_file(void) {
    if (!param_server_load_data) return;
    int64_t wait = param_server_load_data_interval;
    if (wait == 0 && !download_incomplete) return;
    if (!data_url) return;
    if (wait == 0) wait = retry_wait();
    if (wait < 0) return;
    uint64_t now = ns_clock();
    if (last && now - *last < (uint64_t)wait) return;
    last = now;
    download_data(*data_url);
}

void pack_init(void) {
    lock_path = file_exedir("unpack.lock").value_or("");
    if (lock_path.empty() || !lock_held()) return;
    long group = atol(file_read_text(lock_path.c_str()).value_or("").c_str());
    ns_rpc_log_app(nullptr, "unpack error: processes of an earlier unpack still run (group %ld), stopped", group);
    unpacking = true;
    unpack_group = group > 1 ? (pid_t)group : 0;
    kill_unpack();
}

void pack_poll(void) {
    unpack_poll();
    if (!busy() && pending) {
        std::string url = std::move(*pending);
        pending.reset();
        download_data(url);
    }
    check_data_file();
}

bool pack_busy(void) { return busy() || pending; }

void pack_free(void) {
    if (unpacking) kill_unpack();
    unpacking = false;
    unpack_pid = -1;
    pending.reset();
}

int api_request_load(ns_rpc_req *req) {
    const char *text = json_toktostr(req->params);
    if (text && *text) {
        std::string url;
        if (strncmp(text, "http://", 7) == 0 || strncmp(text, "https://", 8) == 0) url = text;
        else
            url =
                make_url(param_server_ssl_enabled ? "https" : "http", param_server_host, param_server_port_http, text);
        if (url.size() > FILE_PATH_MAX - 1) url.resize(FILE_PATH_MAX - 1);
        data_url = url;
    }
    if (data_url && busy()) {
        ns_rpc_log_app(nullptr, "download data waits for the running one: %s", data_url->c_str());
        pending = data_url;
    } else if (data_url) {
        download_data(*data_url);
    }
    ns_rpc_response_true(req);
    return 0;
}
