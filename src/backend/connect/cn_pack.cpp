// connect: the data pack: "load", the periodic check, the download into "download" and the
// unpacking through "unpack.sh" into the data directory.
//
// One pack is handled at a time: a download, then (after a 200, or after a 304 while the last
// unpack failed) the script, started without a shell and reaped by the maintenance passes so
// that the loop never waits for it. Its entries then replace those of the data directory, each
// renamed into place before anything of the old entry is removed.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "connect.h"
#include "err.h"
#include "file.h"
#include "ns.h"
#include "ns_http.h"

namespace {

uint64_t last = 0;            // ns_clock when the periodic check last started a download
bool downloading = false;     // a download awaits its response
uintptr_t download_seq = 0;   // number of the running download: the user pointer of its request
std::string download_path;    // its file
pid_t unpack_pid = -1;        // the running unpack script
bool unpack_failed = false;   // the last unpack did not complete: a 304 unpacks again

bool busy(void) {
    return downloading || unpack_pid > 0;
}

int32_t timeout_ms(void) {
    return param_server_timeout < 0 ? 0 : param_server_timeout;
}

void failed(void) {
    download_incomplete = 1;
}

// A plain file name: not empty, not "." or "..", no "/".
bool plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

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

// Moves the entries of temp_dir whose names do not begin with "." into the data directory.
// Links, devices, FIFOs and sockets are skipped. true when every other entry moved.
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
        if (!replace_entry(src, dst, data + "/." + name + ".old", S_ISDIR(st.st_mode))) missed++;
    }
    if (missed) ns_rpc_log_app(nullptr, "unpack error: %u of %zu entries not moved", missed, names.size());
    return missed == 0;
}

// Empties temp_dir and starts "unpack.sh" with (file, temp_dir); the passes reap it.
void unpack_data(const std::string &path) {
    if (!file_exists(path.c_str())) return;
    ns_rpc_log_app(nullptr, "unpack data");
    file_mkpath(temp_dir.c_str(), CONNECT_DIR_MODE);
    if (file_remove_dir_content(temp_dir.c_str()) != 0) {
        ns_rpc_log_app(nullptr, "unpack error: unable to empty %s: %s", temp_dir.c_str(), strerror(errno));
        unpack_failed = true;
        failed();
        return;
    }
    std::optional<std::string> script = file_exedir("unpack.sh");
    pid_t pid = cn_spawn({script.value_or("unpack.sh"), path, temp_dir});
    if (pid < 0) {
        ns_rpc_log_app(nullptr, "unpack failed with code %d", -1);
        unpack_failed = true;
        failed();
        return;
    }
    unpack_pid = pid;
}

// The script ended with the wait status st.
void unpack_ended(int st) {
    if (st != 0) {
        ns_rpc_log_app(nullptr, "unpack failed with code %d", st);
        unpack_failed = true;
        failed();
        return;
    }
    if (!move_entries()) {
        unpack_failed = true;
        failed();
        return;
    }
    ns_rpc_log_app(nullptr, "unpack complete");
    unpack_failed = false;
    download_incomplete = 0;
}

// Completion of a download; user is its number. A request that ends without a response (its
// connection freed first) counts as failed.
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
        if (unpack_failed) unpack_data(download_path);
    } else if (resp->status == 200) {
        ns_rpc_log_app(nullptr, "load data complete");
        unpack_data(download_path);
    } else {
        ns_rpc_log_app(nullptr, "load data failed, code: %u", (unsigned)resp->status);
        failed();
    }
    return 0;
}

}  // namespace

pid_t cn_spawn(const std::vector<std::string> &args) {
    if (args.empty()) return -1;
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
#ifdef SYS_close_range
        syscall(SYS_close_range, 3u, ~0u, 0u);
#endif
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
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
    std::string path = download_dir + "/" + name;
    if (path.size() >= FILE_PATH_MAX) {
        ns_rpc_log_app(nullptr, "load data error: path too long: %s", name.c_str());
        return;
    }
    file_mkpath(download_dir.c_str(), CONNECT_DIR_MODE);
    download_path = path;
    downloading = true;
    download_seq++;
    ns_http_connection *c = ns_http_download(url.c_str(), nullptr, (uint8_t)(param_server_check_cert != 0),
                                             (uint32_t)timeout_ms(), path.c_str(), cb_http, (void *)download_seq);
    if (!c && downloading) {
        downloading = false;
        ns_rpc_log_app(nullptr, "load data error: %s", strerror(ENOMEM));
        failed();
    }
}

void check_data_file(void) {
    if (!param_server_load_data) return;
    int64_t interval = param_server_load_data_interval;
    if (interval == 0 && !download_incomplete) return;
    if (!data_url) return;
    if (interval == 0) interval = param_server_timeout;
    uint64_t now = ns_clock();
    if (now - last < (uint64_t)interval) return;
    last = now;
    download_data(*data_url);
}

void pack_poll(void) {
    if (unpack_pid > 0) {
        int st = 0;
        pid_t w = waitpid(unpack_pid, &st, WNOHANG);
        if (w == unpack_pid || (w < 0 && errno != EINTR)) {
            unpack_pid = -1;
            unpack_ended(w < 0 ? -1 : st);
        }
    }
    check_data_file();
}

int api_request_load(ns_rpc_req *req) {
    const char *text = json_toktostr(req->params);
    if (text && *text) {
        std::string url;
        if (strncmp(text, "http://", 7) == 0 || strncmp(text, "https://", 8) == 0)
            url = text;
        else
            url = make_url(param_server_ssl_enabled ? "https" : "http", param_server_host, param_server_port_http,
                           text);
        if (url.size() > FILE_PATH_MAX - 1) url.resize(FILE_PATH_MAX - 1);
        data_url = url;
    }
    if (data_url) download_data(*data_url);
    ns_rpc_response_true(req);
    return 0;
}
