// The data pack: "load" and the periodic check download a pack from the server's HTTP port into
// "download", "unpack.sh" beside the program unpacks it into "temp", and its entries replace
// those of the data directory. The pack server is a fake of this file (plain sockets, OpenSSL
// directly for https); "unpack.sh" is a stub the test writes (tar, or a chosen exit status).
//
// This program holds connect's own sources too (its main renamed): started with
// CN_PACK_UNPACK_LIMIT_MS in its environment it is the service, with that unpack time limit.
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "test_connect.h"
#include "tls_peer.h"

#define main connect_main
#include "../../src/backend/connect/cn_events.cpp"
#include "../../src/backend/connect/cn_methods.cpp"
#include "../../src/backend/connect/cn_pack.cpp"
#include "../../src/backend/connect/connect.cpp"
#undef main

int main(int argc, char **argv) {
    if (const char *limit = getenv("CN_PACK_UNPACK_LIMIT_MS")) {
        cn_param_unpack_limit_ms = (uint32_t)atoi(limit);
        return connect_main();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

std::string http_date(time_t t) {
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

time_t parse_http_date(const std::string &s) {
    struct tm tm = {};
    if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return -1;
    return timegm(&tm);
}

// One HTTP(S) server on 127.0.0.1 in a thread, one connection at a time, each closed after its
// answer. A file answers 200 with Last-Modified, or 304 when If-Modified-Since is not older;
// its mode turns the answer into an error page, a body cut short or a slow body.
struct PackServer {
    enum Mode { normal, error_page, cut, slow };
    struct File {
        std::string body;
        time_t modified = 0;
        Mode mode = normal;
    };
    struct Request {
        std::string target;
        std::string if_modified_since;
        int64_t at_ms = 0;  // when it came (steady clock)
    };

    RawFd listener;
    uint16_t port = 0;
    SSL_CTX *tls = nullptr;
    std::mutex m;
    std::map<std::string, File> files;
    std::vector<Request> requests;
    std::atomic<bool> stop{false};
    std::thread th;

    explicit PackServer(SSL_CTX *ctx = nullptr) : tls(ctx) {
        listener.reset(raw_tcp_listen(0));
        port = raw_local_port(listener.fd);
        th = std::thread([this] { run(); });
    }
    ~PackServer() {
        stop = true;
        th.join();
    }
    void put(const std::string &target, const std::string &body, time_t modified, Mode mode = normal) {
        std::lock_guard<std::mutex> g(m);
        files[target] = {body, modified, mode};
    }
    void set_mode(const std::string &target, Mode mode) {
        std::lock_guard<std::mutex> g(m);
        files[target].mode = mode;
    }
    std::vector<Request> seen() {
        std::lock_guard<std::mutex> g(m);
        return requests;
    }
    size_t count() { return seen().size(); }

    void run() {
        while (!stop) {
            struct pollfd p = {listener.fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            RawFd c(accept(listener.fd, nullptr, nullptr));
            if (!c) continue;
            raw_set_timeouts(c.fd, 5);
            SSL *ssl = tls ? fake_tls_accept(tls, c.fd) : nullptr;
            if (tls && !ssl) continue;
            serve(c.fd, ssl);
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
        }
    }

    bool out(int fd, SSL *ssl, const std::string &data) {
        if (ssl) return SSL_write(ssl, data.data(), (int)data.size()) == (int)data.size();
        return raw_write_all(fd, data);
    }

    void serve(int fd, SSL *ssl) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            int n = ssl ? SSL_read(ssl, buf, sizeof buf) : (int)read(fd, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, (size_t)n);
        }
        Request r;
        r.at_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        size_t sp = in.find(' ');
        r.target = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
        size_t ims = in.find("\r\nIf-Modified-Since: ");
        if (ims != std::string::npos) {
            ims += 21;
            r.if_modified_since = in.substr(ims, in.find("\r\n", ims) - ims);
        }
        File f;
        bool found;
        {
            std::lock_guard<std::mutex> g(m);
            requests.push_back(r);
            found = files.count(r.target) != 0;
            if (found) f = files[r.target];
        }
        if (!found || f.mode == error_page) {
            std::string page = "<html>no such pack</html>";
            out(fd, ssl,
                "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(page.size()) +
                    "\r\nConnection: close\r\n\r\n" + page);
            return;
        }
        if (!r.if_modified_since.empty() && parse_http_date(r.if_modified_since) >= f.modified) {
            out(fd, ssl, "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
            return;
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.body.size()) +
            "\r\nLast-Modified: " + http_date(f.modified) + "\r\nConnection: close\r\n\r\n";
        if (f.mode == cut) {
            out(fd, ssl, head + f.body.substr(0, f.body.size() / 2));
            return;
        }
        if (f.mode == slow) {
            out(fd, ssl, head);
            for (size_t at = 0; at < f.body.size(); at += f.body.size() / 4 + 1) {
                usleep(150 * 1000);
                if (!out(fd, ssl, f.body.substr(at, f.body.size() / 4 + 1))) return;
            }
            return;
        }
        out(fd, ssl, head + f.body);
    }
};

// A tar archive of the given files (name → content; a name ending in "/" is a directory).
std::string make_tar(const std::string &work, const std::map<std::string, std::string> &entries) {
    std::string src = work + "/tar-src";
    std::string file = work + "/pack.tar";
    if (system(("rm -rf '" + src + "' && mkdir -p '" + src + "'").c_str()) != 0) return "";
    for (const auto &[name, content] : entries) {
        std::string p = src + "/" + name;
        if (name.back() == '/') {
            mkdir(p.c_str(), 0750);
        } else {
            gw_write(p, content);
        }
    }
    if (system(("tar -C '" + src + "' -cf '" + file + "' .").c_str()) != 0) return "";
    return gw_read(file);
}

const char *const tar_script = "#!/bin/sh\nexec tar -xf \"$1\" -C \"$2\"\n";
// The same once the file "go" beside the program exists; it writes its pid to "unpack.pid" there.
const char *const gated_script =
    "#!/bin/sh\necho $$ > \"$2/../unpack.pid\"\nwhile [ ! -e \"$2/../go\" ]; do sleep 0.02; done\n"
    "exec tar -xf \"$1\" -C \"$2\"\n";

struct PackTree {
    CnTree k;
    PackServer srv;
    GwClient u;
    std::string data;  // the data directory

    std::string binary = cn_binary;  // the program run as the service
    std::vector<std::string> env = {"TZ=UTC"};
    std::function<void()> before_start;  // called once the tree is made, before the service starts

    explicit PackTree(SSL_CTX *ctx = nullptr) : srv(ctx) {}

    std::string download(const std::string &name) const { return k.path("download/" + name); }
    std::string url(const std::string &target) const {
        return std::string(srv.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv.port) + target;
    }
    void script(const std::string &text) {
        // Replaced whole, so that a run starting meanwhile reads the old or the new one.
        std::string p = k.path("unpack.sh");
        gw_write(p + ".new", text);
        chmod((p + ".new").c_str(), 0700);
        rename((p + ".new").c_str(), p.c_str());
    }
    // Prepares and starts the service with the server's address and the extra lines.
    bool start(const std::string &extra = "", const char *unpack = tar_script) {
        CnOptions o;
        o.binary = binary;
        o.env = env;
        o.server = false;
        o.extra_config = extra + "server_host=127.0.0.1\nserver_port_http=" + std::to_string(srv.port) +
            "\nserver_ssl_enabled=" + (srv.tls ? "1" : "0") + "\n";
        k.prepare(o);
        data = k.t.root + "/data";
        if (unpack) script(unpack);
        if (before_start) before_start();
        return k.start() && k.client(&u);
    }
    std::string load(const std::string &params = "") {
        static int n = 0;
        std::string id = "l" + std::to_string(++n);
        return CnJson(cn_call(u, id, "load", params)).text("result");
    }
};

time_t mtime(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

const time_t t1 = 1700000000;
const time_t t2 = 1700003600;

// Whether the process has ended (gone, or a zombie not yet reaped).
bool ended(pid_t pid) {
    std::string st = gw_read("/proc/" + std::to_string(pid) + "/stat");
    return st.empty() || st.find(") Z ") != std::string::npos;
}

// Reads the pid the script wrote to the file (waits for it); 0 when none came.
pid_t pid_in(const std::string &path) {
    std::string text;
    gw_wait_for([&] { return !(text = gw_read(path)).empty() && text.back() == '\n'; }, 10000);
    return (pid_t)atoi(text.c_str());
}

// The path of this test program, which plays the service with CN_PACK_UNPACK_LIMIT_MS.
std::string self_binary() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, (size_t)n) : "";
}

// A tracer (python3 with ptrace, outside this program, which may run in an emulator) of the
// process whose pid a file will name: once ready, it attaches as soon as the file is written. While it holds
// the process, the end of that process is reported to the tracer alone, so its parent cannot
// reap it, as with a process whose kill takes effect only once a stalled read returns.
// release() lets the parent have it.
struct HeldEnd {
    pid_t pid = -1;
    std::string dir;
    HeldEnd(const std::string &pid_file, const std::string &d) : dir(d) {
        static const char *const script =
            "import ctypes, os, sys, time\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "f, d = sys.argv[1], sys.argv[2]\n"
            "open(d + '/ready', 'w').close()\n"
            "end = time.time() + 60\n"
            "text = ''\n"
            "while not text.endswith('\\n') and time.time() < end:\n"
            "    time.sleep(0.002)\n"
            "    text = open(f).read() if os.path.exists(f) else ''\n"
            "pid = int(text)\n"
            "if libc.ptrace(0x4206, pid, None, None) != 0:\n"  // PTRACE_SEIZE
            "    open(d + '/seized', 'w').write('%d\\n' % ctypes.get_errno()); sys.exit(1)\n"
            "open(d + '/seized', 'w').write('0\\n')\n"
            "while not os.path.exists(d + '/release') and time.time() < end: time.sleep(0.02)\n"
            "while True:\n"
            "    _, st = os.waitpid(pid, 0x40000000)\n"  // __WALL
            "    if os.WIFEXITED(st) or os.WIFSIGNALED(st): break\n"
            "    libc.ptrace(7, pid, None, None)\n";  // PTRACE_CONT
        std::string py = dir + "/hold.py";
        gw_write(py, script);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execlp("python3", "python3", py.c_str(), pid_file.c_str(), dir.c_str(), (char *)nullptr);
            _exit(127);
        }
    }
    // Waits until it runs.
    bool ready() const {
        return gw_wait_for([&] { return gw_exists(dir + "/ready"); }, 30000);
    }
    // Waits until it attached: 0, or the system's error number (-1: no answer).
    int attached() const {
        std::string seized;
        if (!gw_wait_for([&] { return !(seized = gw_read(dir + "/seized")).empty(); }, 10000)) return -1;
        return atoi(seized.c_str());
    }
    void release() { gw_write(dir + "/release", ""); }
    ~HeldEnd() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

// The configured data URL ("%mac%" replaced) is fetched at the first pass, also on a machine
// booted a moment ago (a monotonic clock far below the interval); the pack's entries replace
// their namesakes in the data directory, others stay; the file keeps the server's time and goes
// back as If-Modified-Since, and the 304 unpacks nothing.
TEST(CnPack, FirstDownloadUnpackAnd304) {
    CnFreshBoot fresh;
    if (!fresh.why.empty()) GTEST_SKIP() << fresh.why;
    PackTree p;
    std::string tar = make_tar(p.k.t.base, {{"a", "new a"}, {"d/", ""}, {"d/inner", "new inner"}, {".b", "hidden"}});
    ASSERT_FALSE(tar.empty());
    p.srv.put("/packs/0A1B2C3D4E5F.tar", tar, t1);
    // What the data directory held before.
    mkdir((p.k.t.root + "/data").c_str(), 0750);
    mkdir((p.k.t.root + "/data/d").c_str(), 0750);
    gw_write(p.k.t.root + "/data/a", "old a");
    gw_write(p.k.t.root + "/data/d/stale", "old");
    gw_write(p.k.t.root + "/data/keep", "kept");
    // "temp" is emptied first: what an earlier unpack left there never reaches the data.
    std::string temp = p.k.t.root + "/services/connect/temp";
    ASSERT_EQ(system(("mkdir -p '" + temp + "/old_dir'").c_str()), 0);
    gw_write(temp + "/leftover", "stale");
    ASSERT_TRUE(p.start("server_load_data=1\nserver_load_data_interval=600000\nserver_data_url=/packs/%mac%.tar\n"));
    ASSERT_TRUE(p.k.wait_log("unpack complete", 5000)) << p.k.log();
    EXPECT_EQ(p.k.count_log("download data: " + p.url("/packs/0A1B2C3D4E5F.tar")), 1);
    EXPECT_EQ(p.k.count_log("load data complete"), 1);
    EXPECT_EQ(gw_read(p.data + "/a"), "new a");
    EXPECT_EQ(gw_read(p.data + "/d/inner"), "new inner");
    EXPECT_FALSE(gw_exists(p.data + "/d/stale"));
    EXPECT_EQ(gw_read(p.data + "/keep"), "kept");
    EXPECT_FALSE(gw_exists(p.data + "/.b"));
    EXPECT_FALSE(gw_exists(p.data + "/.d.old"));
    EXPECT_EQ(gw_read(p.k.path("temp/.b")), "hidden");
    EXPECT_FALSE(gw_exists(p.data + "/leftover"));
    EXPECT_FALSE(gw_exists(p.data + "/old_dir"));
    EXPECT_FALSE(gw_exists(temp + "/leftover"));
    EXPECT_EQ(gw_read(p.download("0A1B2C3D4E5F.tar")), tar);
    EXPECT_EQ(mtime(p.download("0A1B2C3D4E5F.tar")), t1);
    struct stat st;
    ASSERT_EQ(stat(p.k.path("download").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    // "load" without params fetches the same URL again: not modified.
    EXPECT_EQ(p.load(), "true");
    ASSERT_TRUE(p.k.wait_log("load data not needed - data is up to date")) << p.k.log();
    std::vector<PackServer::Request> seen = p.srv.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].if_modified_since, "");
    EXPECT_EQ(seen[1].if_modified_since, http_date(t1));
    usleep(300 * 1000);
    EXPECT_EQ(p.k.count_log("unpack data"), 1);
}

// A script that fails is logged with its raw wait status and retried: with interval 0 the
// check fetches again, and the 304 unpacks the file it has once more, until an unpack
// completes; then the retries stop.
TEST(CnPack, FailedUnpackIsRetriedAfter304) {
    PackTree p;
    std::string tar = make_tar(p.k.t.base, {{"x", "x1"}});
    p.srv.put("/p/pack.tar", tar, t1);
    ASSERT_TRUE(
        p.start("server_load_data=1\nserver_load_data_interval=0\nserver_timeout=300\n", "#!/bin/sh\nexit 3\n"));
    // Interval 0: nothing is fetched until an attempt failed.
    usleep(600 * 1000);
    EXPECT_EQ(p.srv.count(), 0u);
    EXPECT_EQ(p.load("\"/p/pack.tar\""), "true");
    ASSERT_TRUE(p.k.wait_log("unpack failed with code 768")) << p.k.log();
    ASSERT_TRUE(p.k.wait_log("load data not needed - data is up to date")) << p.k.log();
    ASSERT_TRUE(p.k.wait_log("unpack failed with code 768", 10000, 2)) << p.k.log();
    EXPECT_FALSE(gw_exists(p.data + "/x"));
    p.script(tar_script);
    ASSERT_TRUE(p.k.wait_log("unpack complete")) << p.k.log();
    EXPECT_EQ(gw_read(p.data + "/x"), "x1");
    size_t after = p.srv.count();
    usleep(900 * 1000);
    EXPECT_EQ(p.srv.count(), after);
}

// A missing script counts as failed (status 127 from the child).
TEST(CnPack, MissingScriptFails) {
    PackTree p;
    p.srv.put("/p/pack.tar", make_tar(p.k.t.base, {{"x", "x"}}), t1);
    ASSERT_TRUE(p.start("", nullptr));
    p.load("\"/p/pack.tar\"");
    EXPECT_TRUE(p.k.wait_log("unpack failed with code 32512")) << p.k.log();
}

// A transfer that fails keeps the pack from before, with its time, and unpacks nothing; a slow
// body that keeps coming completes.
TEST(CnPack, FailedTransferKeepsTheOldPack) {
    PackTree p;
    std::string v1 = make_tar(p.k.t.base, {{"v", "1"}});
    std::string v2 = make_tar(p.k.t.base, {{"v", "2"}, {"pad", std::string(200000, 'p')}});
    p.srv.put("/p/pack.tar", v1, t1);
    ASSERT_TRUE(p.start("server_timeout=2000\n"));
    p.load("\"/p/pack.tar\"");
    ASSERT_TRUE(p.k.wait_log("unpack complete")) << p.k.log();
    struct Case {
        PackServer::Mode mode;
        std::string line;
    };
    const Case cases[] = {
        {PackServer::cut, "load data error: "},
        {PackServer::error_page, "load data failed, code: 404"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        p.srv.put("/p/pack.tar", v2, t2, c.mode);
        int before = p.k.count_log(c.line);
        p.load();
        ASSERT_TRUE(p.k.wait_log(c.line, 10000, before + 1)) << p.k.log();
        EXPECT_EQ(gw_read(p.download("pack.tar")), v1);
        EXPECT_EQ(mtime(p.download("pack.tar")), t1);
        EXPECT_FALSE(gw_exists(p.download("pack.tar.part")));
        EXPECT_EQ(p.k.count_log("unpack data"), 1);
        EXPECT_EQ(gw_read(p.data + "/v"), "1");
    }
    p.srv.put("/p/pack.tar", v2, t2, PackServer::slow);
    p.load();
    ASSERT_TRUE(p.k.wait_log("unpack complete", 10000, 2)) << p.k.log();
    EXPECT_EQ(gw_read(p.data + "/v"), "2");
    EXPECT_EQ(mtime(p.download("pack.tar")), t2);
}

// "load" with a path builds the URL from the server's scheme, host and HTTP port; a full URL is
// kept as it stands; a file name that is not plain fetches nothing; no URL at all fetches
// nothing, and so does one ending like the download's own files; a "load" while a download runs
// waits for it, and the latest one waiting wins.
TEST(CnPack, LoadUrls) {
    PackTree p;
    p.srv.put("/p/a.tar", make_tar(p.k.t.base, {{"a", "a"}}), t1, PackServer::slow);
    p.srv.put("/p/c.tar", make_tar(p.k.t.base, {{"c", "c"}}), t1);
    p.srv.put("/q/b.tar?v=1", make_tar(p.k.t.base, {{"b", "b"}}), t1);
    ASSERT_TRUE(p.start());
    EXPECT_EQ(p.load(), "true");
    usleep(300 * 1000);
    EXPECT_EQ(p.k.count_log("download data"), 0);

    EXPECT_EQ(p.load("\"/p/a.tar\""), "true");
    EXPECT_EQ(p.load("\"/p/nothing.tar\""), "true");
    EXPECT_EQ(p.load("\"/p/c.tar\""), "true");
    EXPECT_TRUE(p.k.wait_log("download data waits for the running one: " + p.url("/p/c.tar"))) << p.k.log();
    ASSERT_TRUE(p.k.wait_log("unpack complete", 10000, 2)) << p.k.log();
    std::vector<PackServer::Request> seen = p.srv.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/p/a.tar");
    EXPECT_EQ(seen[1].target, "/p/c.tar");
    EXPECT_EQ(gw_read(p.data + "/a"), "a");
    EXPECT_EQ(gw_read(p.data + "/c"), "c");

    // The query belongs to the file name.
    EXPECT_EQ(p.load("\"" + p.url("/q/b.tar?v=1") + "\""), "true");
    ASSERT_TRUE(p.k.wait_log("unpack complete", 10000, 3)) << p.k.log();
    EXPECT_EQ(gw_read(p.data + "/b"), "b");
    EXPECT_TRUE(gw_exists(p.download("b.tar?v=1")));

    // Names that are no plain file names, or that the download's own files (the part file of a
    // download, the marker of an applied pack) end in, fetch nothing.
    struct Bad {
        std::string url, line;
    } bads[] = {{p.url("/q/"), "not a plain file name"},
                {p.url("/q/.."), "not a plain file name"},
                {"/q/.", "not a plain file name"},
                {"/p/c.tar.unpacked", "load data error: reserved file name: c.tar.unpacked"},
                {"/p/c.tar.part", "load data error: reserved file name: c.tar.part"}};
    for (const Bad &bad : bads) {
        SCOPED_TRACE(bad.url);
        int before = p.k.count_log(bad.line);
        size_t served = p.srv.count();
        p.load("\"" + bad.url + "\"");
        EXPECT_TRUE(p.k.wait_log(bad.line, 5000, before + 1)) << p.k.log();
        EXPECT_EQ(p.srv.count(), served);
    }
}

// With "server_ssl_enabled" a path becomes an https URL of the server; the download runs over
// TLS with the server's certificate checked. A full http URL stays http.
TEST(CnPack, HttpsDownload) {
    TestPki &pki = test_pki();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    SSL_CTX *ctx = fake_tls_server(pki.cert, pki.key);
    ASSERT_TRUE(ctx);
    {
        PackTree p(ctx);
        p.srv.put("/p/pack.tar", make_tar(p.k.t.base, {{"s", "secure"}}), t1);
        ASSERT_TRUE(p.start("ssl_root_file=" + pki.ca + "\n"));
        p.load("\"/p/pack.tar\"");
        ASSERT_TRUE(p.k.wait_log("unpack complete")) << p.k.log();
        EXPECT_EQ(p.k.count_log("download data: https://127.0.0.1:" + std::to_string(p.srv.port) + "/p/pack.tar"), 1);
        EXPECT_EQ(gw_read(p.data + "/s"), "secure");
        PackServer plain;
        plain.put("/p/plain.tar", make_tar(p.k.t.base, {{"s", "plain"}}), t1);
        p.load("\"http://127.0.0.1:" + std::to_string(plain.port) + "/p/plain.tar\"");
        ASSERT_TRUE(p.k.wait_log("unpack complete", 10000, 2)) << p.k.log();
        EXPECT_EQ(gw_read(p.data + "/s"), "plain");
    }
    SSL_CTX_free(ctx);
}

// Entries that are links, FIFOs or other special files are skipped and the rest moves; a file
// and a directory replace each other.
TEST(CnPack, SpecialEntriesAreSkipped) {
    PackTree p;
    p.srv.put("/p/pack.tar", "unused", t1);
    mkdir((p.k.t.root + "/data").c_str(), 0750);
    mkdir((p.k.t.root + "/data/was_dir").c_str(), 0750);
    gw_write(p.k.t.root + "/data/was_dir/f", "old");
    gw_write(p.k.t.root + "/data/was_file", "old");
    ASSERT_TRUE(p.start("",
                        "#!/bin/sh\nset -e\nln -s /etc \"$2/link\"\nmkfifo \"$2/fifo\"\n"
                        "echo file > \"$2/was_dir\"\nmkdir \"$2/was_file\"\necho in > \"$2/was_file/g\"\n"
                        "mkdir -p \"$2/d/e\"\necho deep > \"$2/d/e/f\"\nln -s /etc \"$2/d/e/link\"\n"
                        "mkfifo \"$2/d/e/fifo\"\n"));
    p.load("\"/p/pack.tar\"");
    ASSERT_TRUE(p.k.wait_log("unpack complete")) << p.k.log();
    EXPECT_EQ(p.k.count_log("- skipped "), 4);
    struct stat st;
    for (const char *special : {"/link", "/fifo", "/d/e/link", "/d/e/fifo"}) {
        SCOPED_TRACE(special);
        EXPECT_NE(lstat((p.data + special).c_str(), &st), 0);
    }
    EXPECT_EQ(gw_read(p.data + "/d/e/f"), "deep\n");
    EXPECT_EQ(gw_read(p.data + "/was_dir"), "file\n");
    EXPECT_EQ(gw_read(p.data + "/was_file/g"), "in\n");
    EXPECT_FALSE(gw_exists(p.data + "/.was_dir.old"));
    EXPECT_FALSE(gw_exists(p.data + "/.was_file.old"));
}

// A "reboot" while "unpack.sh" runs waits until the unpack ended and its entries moved.
TEST(CnPack, RebootWaitsForTheUnpack) {
    PackTree p;
    p.srv.put("/p/pack.tar", make_tar(p.k.t.base, {{"x", "x1"}}), t1);
    std::string stub = p.k.t.root + "/reboot-stub", marker = p.k.t.root + "/marker";
    gw_write(stub,
             "#!/bin/sh\nif [ -f " + p.k.t.root + "/data/x ]; then echo after; else echo before; fi > " + marker +
                 "\n");
    chmod(stub.c_str(), 0700);
    ASSERT_TRUE(p.start("reboot_script=" + stub + "\n", gated_script));
    p.load("\"/p/pack.tar\"");
    ASSERT_TRUE(p.k.wait_log("unpack data")) << p.k.log();
    EXPECT_EQ(CnJson(cn_call(p.u, "r1", "reboot")).text("result"), "true");
    ASSERT_TRUE(
        gw_wait_for([&] { return p.k.count_log("reboot waits for the data pack") || gw_exists(marker); }, 10000))
        << p.k.log();
    EXPECT_FALSE(gw_exists(marker));
    gw_write(p.k.path("go"), "");
    ASSERT_TRUE(gw_wait_for([&] { return !gw_read(marker).empty(); }, 10000)) << p.k.log();
    EXPECT_EQ(gw_read(marker), "after\n");
}

// A reboot script for the tree that lists the data directory into "marker" (written whole).
std::string listing_reboot_stub(PackTree &p) {
    std::string stub = p.k.t.root + "/reboot-stub", marker = p.k.t.root + "/marker";
    gw_write(stub, "#!/bin/sh\nls " + p.data + " > " + marker + ".new\nmv " + marker + ".new " + marker + "\n");
    chmod(stub.c_str(), 0700);
    return stub;
}

// "reboot" right after "load" waits for the download, for a "load" that waited for it, and for
// their unpacks: the reboot script finds the packs in the data directory.
TEST(CnPack, RebootRightAfterLoadWaitsForThePacks) {
    struct Case {
        const char *name;
        std::vector<std::string> loads;
        std::string listing;  // the data directory when the reboot script runs
    } cases[] = {{"a download", {"/p/a.tar"}, "a\n"},
                 {"and a load waiting for it", {"/p/a.tar", "/p/c.tar"}, "a\nc\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PackTree p;
        p.srv.put("/p/a.tar", make_tar(p.k.t.base, {{"a", "a"}}), t1, PackServer::slow);
        p.srv.put("/p/c.tar", make_tar(p.k.t.base, {{"c", "c"}}), t1, PackServer::slow);
        p.data = p.k.t.root + "/data";
        ASSERT_TRUE(p.start("reboot_script=" + listing_reboot_stub(p) + "\n"));
        for (const std::string &url : c.loads) EXPECT_EQ(p.load("\"" + url + "\""), "true");
        EXPECT_EQ(CnJson(cn_call(p.u, "r1", "reboot")).text("result"), "true");
        ASSERT_TRUE(gw_wait_for([&] { return gw_exists(p.k.t.root + "/marker"); }, 15000)) << p.k.log();
        EXPECT_EQ(gw_read(p.k.t.root + "/marker"), c.listing);
        EXPECT_EQ(p.k.count_log("unpack complete"), (int)c.loads.size());
    }
}

// "unpack.sh" killed at its time limit whose end cannot be reaped yet (held back, as for a
// process whose kill takes effect only once a stalled read returns): the service serves on, and
// the next unpack and the reboot wait until it is reaped. This program plays the service.
TEST(CnPack, KilledUnpackIsReapedLater) {
    PackTree p;
    p.binary = self_binary();
    p.env.push_back("CN_PACK_UNPACK_LIMIT_MS=3000");
    p.srv.put("/p/pack.tar", make_tar(p.k.t.base, {{"x", "x1"}}), t1);
    p.srv.put("/p/next.tar", make_tar(p.k.t.base, {{"n", "n1"}}), t1);
    p.data = p.k.t.root + "/data";
    std::string marker = p.k.t.root + "/marker";
    // The script waits until it is traced (it stops there at its first signal), then hangs.
    ASSERT_TRUE(p.start("reboot_script=" + listing_reboot_stub(p) + "\n",
                        "#!/bin/sh\necho $$ > \"$2/../unpack.pid\"\n"
                        "until grep -q '^TracerPid:[[:space:]]*[1-9]' /proc/$$/status; do sleep 0.02; done\n"
                        "exec sleep 1000\n"));
    HeldEnd held(p.k.path("unpack.pid"), p.k.t.base);
    ASSERT_TRUE(held.ready());
    p.load("\"/p/pack.tar\"");
    pid_t leader = pid_in(p.k.path("unpack.pid"));
    ASSERT_GT(leader, 0);
    int error = held.attached();
    if (error == EPERM || error == ENOSYS) GTEST_SKIP() << "no ptrace here: " << strerror(error);
    ASSERT_EQ(error, 0) << "the script could not be traced in time";
    ASSERT_TRUE(p.k.wait_log("unpack error: not ended after 3000 ms, stopped")) << p.k.log();
    EXPECT_TRUE(gw_wait_for([&] { return ended(leader); }, 5000));
    p.script(tar_script);
    EXPECT_EQ(CnJson(cn_call(p.u, "p1", "ping", "", 3000)).text("result"), "true");
    EXPECT_EQ(p.load("\"/p/next.tar\""), "true");
    EXPECT_EQ(CnJson(cn_call(p.u, "r1", "reboot", "", 3000)).text("result"), "true");
    ASSERT_TRUE(p.k.wait_log("reboot waits for the data pack")) << p.k.log();
    EXPECT_TRUE(p.k.wait_log("download data waits for the running one: " + p.url("/p/next.tar"))) << p.k.log();
    EXPECT_EQ(p.k.count_log("unpack failed"), 0);
    EXPECT_FALSE(gw_exists(marker));
    held.release();
    ASSERT_TRUE(p.k.wait_log("unpack failed with code 9")) << p.k.log();
    ASSERT_TRUE(gw_wait_for([&] { return gw_exists(marker); }, 15000)) << p.k.log();
    EXPECT_EQ(gw_read(marker), "n\n");
}

// A process that "unpack.sh" started and that left its group outlives the kill at the time limit
// and keeps the unpack going: the reboot waits for it for the download's time-out and the
// unpack's limit, no longer. This program plays the service.
TEST(CnPack, RebootWaitIsBounded) {
    PackTree p;
    p.binary = self_binary();
    p.env.push_back("CN_PACK_UNPACK_LIMIT_MS=1000");
    p.srv.put("/p/pack.tar", make_tar(p.k.t.base, {{"x", "x1"}}), t1);
    p.data = p.k.t.root + "/data";
    ASSERT_TRUE(p.start("server_timeout=500\nreboot_script=" + listing_reboot_stub(p) + "\n",
                        "#!/bin/sh\nsetsid sleep 1000 &\necho $! > \"$2/../away.pid\"\nwait\n"));
    p.load("\"/p/pack.tar\"");
    pid_t away = pid_in(p.k.path("away.pid"));
    ASSERT_GT(away, 0);
    EXPECT_EQ(CnJson(cn_call(p.u, "r1", "reboot")).text("result"), "true");
    EXPECT_TRUE(p.k.wait_log("reboot waits for the data pack")) << p.k.log();
    EXPECT_TRUE(p.k.wait_log("unpack error: not ended after 1000 ms, stopped")) << p.k.log();
    EXPECT_TRUE(p.k.wait_log("reboot: the data pack is still busy after 1500 ms")) << p.k.log();
    EXPECT_TRUE(gw_wait_for([&] { return gw_exists(p.k.t.root + "/marker"); }, 10000)) << p.k.log();
    EXPECT_FALSE(ended(away));
    kill(away, SIGKILL);
}

// The service is stopped, or killed, while "unpack.sh" runs: the script and what it started
// end (at the stop; after a kill, at the next start, before anything is unpacked), and the
// server's 304 then unpacks the file again, so that the pack reaches the data directory.
TEST(CnPack, UnpackCutShortEndsItsProcessesAndIsAppliedAfterRestart) {
    struct Case {
        const char *name;
        bool kill9;
    } cases[] = {{"stop", false}, {"kill -9", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PackTree p;
        p.srv.put("/p/pack.tar", make_tar(p.k.t.base, {{"x", "x1"}}), t1);
        ASSERT_TRUE(p.start("",
                            "#!/bin/sh\necho $$ > \"$2/../unpack.pid\"\nsleep 1000 &\n"
                            "echo $! > \"$2/../child.pid\"\nwait\n"));
        p.load("\"/p/pack.tar\"");
        pid_t leader = pid_in(p.k.path("unpack.pid")), child = pid_in(p.k.path("child.pid"));
        ASSERT_GT(leader, 0);
        ASSERT_GT(child, 0);
        if (c.kill9) {
            p.k.t.kill9(p.k.cn);
            EXPECT_TRUE(gw_wait_for([&] { return ended(leader); }, 5000));  // the script goes with the service
        } else {
            ASSERT_TRUE(p.k.t.stop(p.k.cn));
            EXPECT_TRUE(gw_wait_for([&] { return ended(leader) && ended(child); }, 5000));
        }
        EXPECT_FALSE(gw_exists(p.data + "/x"));
        // The next script tells whether the first one's child still ran when it began.
        std::string proc = "/proc/" + std::to_string(child);
        p.script("#!/bin/sh\nif [ -d " + proc + " ] && ! grep -q ') Z ' " + proc +
                 "/stat; then echo running; else echo ended; fi > \"$2/../child.state\"\n"
                 "exec tar -xf \"$1\" -C \"$2\"\n");
        p.u.close();
        ASSERT_TRUE(p.k.start() && p.k.client(&p.u));
        if (c.kill9) {
            EXPECT_TRUE(p.k.wait_log("unpack error: processes of an earlier unpack still run (group " +
                                     std::to_string(leader) + "), stopped"))
                << p.k.log();
        }
        p.load("\"/p/pack.tar\"");
        ASSERT_TRUE(p.k.wait_log("load data not needed - data is up to date")) << p.k.log();
        ASSERT_TRUE(p.k.wait_log("unpack complete")) << p.k.log();
        EXPECT_EQ(gw_read(p.k.path("child.state")), "ended\n");
        EXPECT_EQ(gw_read(p.data + "/x"), "x1");
        // Applied now: the next 304 unpacks nothing.
        int unpacks = p.k.count_log("unpack data");
        p.load();
        ASSERT_TRUE(p.k.wait_log("load data not needed - data is up to date", 10000, 2)) << p.k.log();
        usleep(300 * 1000);
        EXPECT_EQ(p.k.count_log("unpack data"), unpacks);
        if (!ended(child)) kill(child, SIGKILL);  // left by a service that failed to end it
    }
}

// The data directory's file system is synced before a pack counts as applied: a copy of its
// disk taken then, as a power cut would leave it, holds the unpacked files.
TEST(CnPack, AppliedPackIsOnTheDisk) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
    PackTree p;
    std::string img = p.k.t.base + "/disk.img", disk = p.k.t.base + "/disk";
    struct Unmount {
        std::string dir;
        ~Unmount() {
            if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
        }
    } unmount;
    // Journal commits only when asked: what is not synced stays off the image.
    if (system(("command -v debugfs >/dev/null && command -v e2fsck >/dev/null && truncate -s 32M '" + img +
                "' && mkfs.ext4 -q -F '" + img + "' && mkdir '" + disk + "' && mount -o loop,commit=300 '" + img +
                "' '" + disk + "' 2>/dev/null")
                   .c_str()) != 0)
        GTEST_SKIP() << "no loop-mounted ext4 (loop devices, e2fsprogs)";
    unmount.dir = disk;
    mkdir((disk + "/temp").c_str(), 0750);
    mkdir((disk + "/data").c_str(), 0750);
    p.before_start = [&] { symlink((disk + "/temp").c_str(), p.k.path("temp").c_str()); };
    p.srv.put("/p/pack.tar", make_tar(p.k.t.base, {{"x", "x1"}, {"d/", ""}, {"d/y", "y1"}}), t1);
    ASSERT_TRUE(p.start("data_dir=" + disk + "/data\n"));
    p.load("\"/p/pack.tar\"");
    ASSERT_TRUE(gw_wait_for([&] { return gw_exists(p.download("pack.tar.unpacked")); }, 10000)) << p.k.log();
    std::string copy = p.k.t.base + "/copy.img", out = p.k.t.base + "/on-disk";
    ASSERT_EQ(system(("cp --sparse=always '" + img + "' '" + copy + "' && { e2fsck -fy '" + copy +
                      "' >/dev/null 2>&1; debugfs -R 'cat /data/x' '" + copy +
                      "' 2>/dev/null; debugfs -R 'cat /data/d/y' '" + copy + "' 2>/dev/null; } > '" + out + "'")
                         .c_str()),
              0);
    EXPECT_EQ(gw_read(out), "x1y1");
}

// A download error sets a retry; the retry's 304 says the file is current: no more retries.
TEST(CnPack, NotModifiedEndsTheRetries) {
    PackTree p;
    std::string tar = make_tar(p.k.t.base, {{"x", "x1"}});
    p.srv.put("/p/pack.tar", tar, t1);
    ASSERT_TRUE(p.start("server_load_data=1\nserver_load_data_interval=0\nserver_timeout=300\n"));
    p.load("\"/p/pack.tar\"");
    ASSERT_TRUE(p.k.wait_log("unpack complete")) << p.k.log();
    // A newer pack whose transfer breaks; then the server has the old one again.
    p.srv.put("/p/pack.tar", tar, t2, PackServer::cut);
    p.load();
    ASSERT_TRUE(p.k.wait_log("load data error: ")) << p.k.log();
    p.srv.put("/p/pack.tar", tar, t1);
    ASSERT_TRUE(p.k.wait_log("load data not needed - data is up to date")) << p.k.log();
    size_t after = p.srv.count();
    usleep(1000 * 1000);
    EXPECT_EQ(p.srv.count(), after);
    EXPECT_EQ(p.k.count_log("unpack data"), 1);
}

// An unpack that fails again and again is retried after a wait that doubles each time.
TEST(CnPack, FailedUnpacksBackOff) {
    PackTree p;
    p.srv.put("/p/pack.tar", make_tar(p.k.t.base, {{"x", "x1"}}), t1);
    ASSERT_TRUE(
        p.start("server_load_data=1\nserver_load_data_interval=0\nserver_timeout=200\n", "#!/bin/sh\nexit 3\n"));
    p.load("\"/p/pack.tar\"");
    ASSERT_TRUE(gw_wait_for([&] { return p.srv.count() >= 4; }, 10000)) << p.k.log();
    std::vector<PackServer::Request> seen = p.srv.seen();
    // The first retry follows the first failure at once; then 400 ms, 800 ms (less a margin for
    // the clocks' granularity).
    EXPECT_GE(seen[2].at_ms - seen[1].at_ms, 360);
    EXPECT_GE(seen[3].at_ms - seen[2].at_ms, 720);
}

// "unpack.sh" that outlives its time limit is killed with what it started, and the unpack counts
// as failed: the next 304 unpacks again. This program plays the service, with a limit of 1 s.
TEST(CnPack, UnpackTimeLimit) {
    PackTree p;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    p.binary.assign(self, (size_t)n);
    p.env.push_back("CN_PACK_UNPACK_LIMIT_MS=1000");
    p.srv.put("/p/pack.tar", make_tar(p.k.t.base, {{"x", "x1"}}), t1);
    ASSERT_TRUE(p.start("", "#!/bin/sh\nsleep 30 &\necho $! > \"$2/../child.pid\"\nwait\n"));
    p.load("\"/p/pack.tar\"");
    ASSERT_TRUE(p.k.wait_log("unpack error: not ended after 1000 ms, stopped")) << p.k.log();
    EXPECT_TRUE(p.k.wait_log("unpack failed with code 9")) << p.k.log();
    // The script's own child went with it (gone, or a zombie left to this process).
    std::string child;
    ASSERT_TRUE(gw_wait_for([&] { return !(child = gw_read(p.k.path("child.pid"))).empty(); }, 5000));
    EXPECT_TRUE(gw_wait_for(
        [&] {
            std::string st = gw_read("/proc/" + std::to_string(atoi(child.c_str())) + "/stat");
            return st.empty() || st.find(") Z ") != std::string::npos;
        },
        5000));
    p.script(tar_script);
    p.load();
    ASSERT_TRUE(p.k.wait_log("unpack complete")) << p.k.log();
    EXPECT_EQ(gw_read(p.data + "/x"), "x1");
}
