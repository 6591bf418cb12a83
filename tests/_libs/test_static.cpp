// Static file serving over real loopback sockets: the library's HTTP listener serves a temporary
// html tree, and the other side is the plain client of tests/support/http_client (its own reader),
// running on a thread while the test's thread turns the event loop. Expected dates are formatted
// here with strftime; gzip bodies are checked by the gzip program.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "http_client.h"
#include "ns.h"
#include "ns_loop.h"
#include "ns_http.h"
#include "ns_http_static.h"
#include "rawsock.h"
#include "sha1.h"
#include "uri.h"

namespace {

// A fixed time in the past makes validators and dates predictable, and sets the tree's files apart
// from a file just written, whose time is the current one.
const int64_t T_FILE = 1700000000;  // modification time given to the tree's files

// Formats in UTC, so the machine's time zone has no effect; 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT". Day and month names follow the process locale, which is the C locale unless something
// changes it.
std::string http_date(int64_t t) {
    time_t tt = (time_t)t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// The reverse of http_date. timegm reads the fields as UTC where mktime would apply the local
// zone. Text that does not parse gives -1, which fails the check against the clock in the header
// test.
int64_t parse_date(const std::string &s) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return -1;
    return (int64_t)timegm(&tm);
}

// An existing file is truncated and rewritten in place, so it stays the same file but gets the
// current modification time; tests that depend on the time call set_mtime afterwards. A failed
// open ends only this helper, not the test that called it.
void write_file(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

std::string read_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string out;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Sets access and modification time to a whole second. The inode's change time cannot be set this
// way and moves to the present, so it still betrays a change after the modification time was put
// back.
void set_mtime(const std::string &path, int64_t t) {
    struct timespec ts[2];
    ts[0].tv_sec = (time_t)t;
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Names come in the order readdir gives them. A directory that does not exist yields an empty
// list, so an emptiness check on the cache also passes when the cache was never made.
std::vector<std::string> dir_names(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    return out;
}

// Runs a program with an argument list, its standard input from a file; its standard output.
std::string run_capture(const std::vector<std::string> &args, const std::string &input_path, int *status_out) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input_path.c_str(), O_RDONLY);
        if (in >= 0) dup2(in, 0);
        dup2(fds[1], 1);
        close(fds[0]);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // The program is looked up along PATH. If it cannot be started, the child leaves through
        // _exit with 127, which skips the exit handlers and buffered output it inherited from the
        // test process.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent has to drop its copy of the write end: while that is open, the read loop never
    // sees the end of the output.
    close(fds[1]);
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    // The child is collected after its output was read to the end. Waiting first could hang for
    // good, with the child blocked on a full pipe and the parent not reading.
    waitpid(pid, &status, 0);
    if (status_out) *status_out = status;
    return out;
}

// Filled by the log hook that Env installs and cleared in SetUp, so a test finds the lines logged
// since its own setup.
std::vector<std::string> g_logs;
// What the server does with a request. SetUp installs the ordinary file answer, a test may put its
// own function here, and TearDown empties it.
std::function<void(http_request *)> g_route;

bool has_log(const std::string &needle) {
    for (const auto &l : g_logs)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// Counts matching lines, not occurrences: a line that holds the text twice counts once.
size_t count_log(const std::string &needle) {
    size_t n = 0;
    for (const auto &l : g_logs)
        if (l.find(needle) != std::string::npos) n++;
    return n;
}

// The argument is a request only for this event, so the event is tested before the cast. With no
// route set the request gets no answer.
int server_cb(ns_http_connection *, int ev, void *arg, void *) {
    if (ev == NS_HTTP_EV_REQUEST && g_route) g_route((http_request *)arg);
    return 0;
}

// Prepares the library once for the whole test program. The settings that individual tests change
// are handled by the Static fixture.
class Env : public ::testing::Environment {
  public:
    void SetUp() override {
        ns_param_poll_interval = 10;
        ns_http_on_log = [](const char *line) { g_logs.push_back(line); };
        ns_http_init();
    }
    void TearDown() override {
        // The static part is shut down before the HTTP layer it serves through, the reverse of the
        // order in which they were started.
        ns_http_static_free();
        ns_http_free();
    }
};
// Registered while globals are initialized, before the tests run. Googletest takes ownership of
// the object, so it must not be deleted here.
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

// Each test gets its own tree, cache directory, listener and one keep-alive connection. Requests
// run on a client thread while the test's thread turns the event loop, so the route and the
// library code run on the test's own thread and can use its local variables.
class Static : public ::testing::Test {
  protected:
    RawTempDir tmp;
    std::string root, cache;
    uint16_t port = 0;
    ns_connection *listener = nullptr;
    HttpClient client;
    std::string file_1000;  // the content of html/data.bin

    void SetUp() override {
        root = tmp.file("html");
        // Neither "var" nor "var/cache" is created here. The gzip tests need the library to make
        // them on demand, and some tests put something else in their place first.
        cache = tmp.file("var/cache");
        mkdir(root.c_str(), 0755);
        mkdir((root + "/services").c_str(), 0755);
        mkdir((root + "/services/svc").c_str(), 0755);
        mkdir((root + "/app").c_str(), 0755);
        mkdir((root + "/docs").c_str(), 0755);
        // 7 and 26 share no factor, so the letters repeat only after 26 bytes (a, h, o, v, c and
        // so on). A body that starts a few bytes off is therefore told apart.
        for (int i = 0; i < 1000; i++) file_1000.push_back((char)('a' + (i * 7) % 26));
        write_file(root + "/data.bin", file_1000);
        write_file(root + "/index.html", "<p>root index</p>");
        write_file(root + "/services/index.html", "<p>services index</p>");
        write_file(root + "/services/svc/index.html", "<p>svc</p>");
        write_file(root + "/services/only.js", "only();");
        write_file(root + "/app/main.js", "main();");
        write_file(root + "/docs/index.html", "<p>docs</p>");
        write_file(root + "/style.css", std::string(4000, 'x') + "body{}");
        write_file(root + "/pic.png", std::string(3000, 'p'));
        write_file(root + "/noext", "plain");
        write_file(root + "/empty.txt", "");
        // Lies beside the html directory, not in it, as the target for the requests that try to
        // climb out of the root.
        write_file(tmp.file("secret.txt"), "secret");
        for (const char *f : {"/data.bin", "/index.html", "/services/index.html", "/services/only.js", "/app/main.js",
                              "/docs/index.html", "/style.css", "/pic.png", "/noext", "/empty.txt"})
            set_mtime(root + f, T_FILE);

        // The setting is a plain pointer, so it gets a heap copy that TearDown frees. The same
        // goes for the cache directory below.
        ns_http_param_root_dir = strdup(root.c_str());
        ns_http_param_index_dir = "services";
        ns_http_param_index_file = "index.html";
        ns_http_param_allow_cache_time = 600;
        ns_http_param_gzip_cache_enabled = 1;
        ns_http_param_gzip_cache_ext = "html,htm,js,css,json,woff,ttf,svg,eot";
        ns_http_param_gzip_cache_dir = strdup(cache.c_str());
        ns_http_param_memcache = 0;
        // Restarted after the settings above are in place, so the static part begins this test
        // without state from the one before.
        ns_http_static_free();
        ns_http_static_init();

        g_logs.clear();
        g_route = [](http_request *r) { ns_http_respond(r, nullptr); };
        port = raw_free_port();
        listener = ns_http_listen(port, 0, server_cb, nullptr);
        ASSERT_NE(listener, nullptr);
        poll_for(20);
        ASSERT_TRUE(client.connect(port));
    }

    void TearDown() override {
        // The client end closes first, then the server's connections and the listener, and the
        // loop turns once more to carry the closes out. Only after that are the route and the
        // static state taken away.
        client.fd.reset();
        // The walk reads c->next after closing c, so it relies on ns_close leaving the entry in
        // the list until the loop turns.
        for (ns_connection *c = ns_connections; c; c = c->next)
            if (ns_http_connection_of(c)) ns_close(c);
        ns_close(listener);
        poll_for(30);
        g_route = nullptr;
        ns_http_static_free();
        free((void *)ns_http_param_root_dir);
        free((void *)ns_http_param_gzip_cache_dir);
        // The settings go back to literals or NULL because the copies they pointed to have just
        // been freed.
        ns_http_param_root_dir = "html";
        ns_http_param_gzip_cache_dir = nullptr;
        ns_http_param_index_dir = nullptr;
        ns_http_param_allow_cache_time = 600;
        ns_http_param_memcache = 0;
    }

    // One request on the test's keep-alive connection.
    HttpReply ask(const std::string &request, bool head = false) {
        HttpReply reply;
        // head tells the reader that no body follows. Without it, a HEAD answer with
        // Content-Length 1000 would keep the reader waiting for bytes that are not sent.
        run_client([&] { reply = client.exchange(request, 5000, head); });
        return reply;
    }
    HttpReply get(const std::string &target, const std::vector<std::string> &extra = {}) {
        return ask(http_get(target, extra));
    }

    // The expected tag is the file's time less the library's offset, written as an unsigned 32-bit
    // decimal without quotes. modified() uses the same offset, so both validators move together.
    // They fit only files whose time is T_FILE.
    std::string etag() const { return std::to_string((uint32_t)(T_FILE - ns_http_if_modified_random)); }
    std::string modified() const { return http_date(T_FILE - ns_http_if_modified_random); }
    // A copy is named after the SHA-1 of the source's full path, root included: 40 digits and
    // ".gz" in the cache directory. The -1 has the path measured, and the 41st byte holds the
    // terminator.
    std::string copy_of(const std::string &path) const {
        char digest[41];
        sha1_str(digest, path.c_str(), -1);
        return cache + "/" + digest + ".gz";
    }
};

std::vector<std::string> names_of(const HttpReply &r) {
    std::vector<std::string> out;
    for (const auto &h : r.headers) out.push_back(h.first);
    return out;
}

// ---- mapping -------------------------------------------------------------------------------

TEST_F(Static, MapsPathsUnderRootWithIndexAndFallbackDirectory) {
    // A path is tried under the root first and then under the fallback directory, and a directory
    // gets the index file. "only.js" is not in the root, so it maps to /services/only.js.
    // "missing.txt" is in neither place and still maps, to the fallback if there is one; finding
    // out that it is absent is left to the sender. Only a whole segment ".." is refused, even in
    // "app/..", which would stay within the root, while "..." and "a..b" are ordinary names.
    struct Case {
        const char *path;
        const char *index_dir;
        const char *expected;  // below the root; nullptr: refused
    } cases[] = {
        {"app/main.js", "services", "/app/main.js"},
        {"only.js", "services", "/services/only.js"},
        {"", "services", "/services/index.html"},
        {"docs", "services", "/docs/index.html"},
        {"svc", "services", "/services/svc/index.html"},
        {"missing.txt", "services", "/services/missing.txt"},
        {"missing.txt", nullptr, "/missing.txt"},
        {"", nullptr, "/index.html"},
        {"only.js", nullptr, "/only.js"},
        {"a/../data.bin", "services", nullptr},
        {"..", "services", nullptr},
        {"../secret.txt", nullptr, nullptr},
        {"app/..", nullptr, nullptr},
        {"...", nullptr, "/..."},
        {"a..b/..c", nullptr, "/a..b/..c"},
    };
    for (const auto &c : cases) {
        http_request r;
        // Both structures start zeroed because they are built by hand here; just the fields the
        // mapping needs are filled in.
        memset(&r, 0, sizeof r);
        uri u;
        memset(&u, 0, sizeof u);
        std::string path = c.path;
        // A request for the root has no path at all, so the empty case is passed as NULL. The
        // other paths carry no leading slash.
        u.path = path.empty() ? nullptr : &path[0];
        r.uri = &u;
        r.root_dir = root.c_str();
        r.index_dir = c.index_dir;
        r.index_file = "index.html";
        const char *got = ns_http_file(&r);
        if (!c.expected) {
            EXPECT_EQ(got, nullptr) << c.path;
        } else {
            ASSERT_NE(got, nullptr) << c.path;
            EXPECT_EQ(std::string(got), root + c.expected) << c.path;
        }
    }
    EXPECT_EQ(ns_http_file(nullptr), nullptr);
}

TEST_F(Static, DotDotSegmentsAreRefusedPlainAndEncoded) {
    for (const char *target : {"/../secret.txt", "/%2e%2e/secret.txt", "/app/%2E%2E/%2e%2e/secret.txt",
                               "/..%2fsecret.txt", "/app/..%2F..%2Fsecret.txt"}) {
        HttpReply r = get(target);
        ASSERT_TRUE(r.ok) << target;
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "Not Found") << target;
    }
    // The refusal comes before any file is sent. The logged path has no root in front of it, since
    // the mapping gave none.
    EXPECT_FALSE(has_log("   send file: "));
    EXPECT_TRUE(has_log("404 | GET ../secret.txt"));
}

TEST_F(Static, MissingAndUnreadableFiles) {
    HttpReply r = get("/nothing/here.js");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found");
    EXPECT_TRUE(has_log("404 | GET " + root + "/services/nothing/here.js"));

    // ns_http_respond_file on a missing file, a directory and a link loop.
    std::string loop = tmp.file("loop");
    // A link to itself exists, but opening it fails with an error other than "not found", so it
    // must give 500. The absent file and the directory give 404.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    struct Case {
        std::string path;
        int code;
    } cases[] = {{tmp.file("absent.html"), 404}, {root + "/docs", 404}, {loop, 500}};
    for (const auto &c : cases) {
        g_route = [&](http_request *rq) { ns_http_respond_file(rq, c.path.c_str(), nullptr); };
        HttpReply a = get("/x");
        EXPECT_EQ(a.status, c.code) << c.path;
    }

    // A file that exists but cannot be opened: the serving thread loses its file-system rights.
    chmod(tmp.path.c_str(), 0755);
    std::string locked = root + "/locked.txt";
    write_file(locked, "locked");
    chmod(locked.c_str(), 0600);
    chown(locked.c_str(), 0, 0);
    g_route = [](http_request *rq) { ns_http_respond(rq, nullptr); };
    HttpReply b;
    // On Linux the file-system user belongs to a thread, and this thread runs the server. The call
    // reports no error, it only returns the previous id, so the next line passes an invalid id,
    // which changes nothing, to read back what is in force.
    setfsuid(65534);
    bool dropped = setfsuid((uid_t)-1) == 65534;
    run_client([&] { b = client.exchange(http_get("/locked.txt"), 5000); });
    // The rights are restored before anything that can leave the test, or the later tests would
    // run without them. If they could not be dropped in the first place, the test is skipped.
    setfsuid(0);
    if (!dropped) GTEST_SKIP() << "cannot change the file-system user";
    EXPECT_EQ(b.status, 500);
    EXPECT_EQ(b.body, "Internal Server Error");
}

// ---- headers ---------------------------------------------------------------------------------

TEST_F(Static, HeadersAreByteExactInOrder) {
    // The caller's header must come right after the status line. The list is freed as soon as the
    // call returns, so the answer may not depend on it afterwards.
    g_route = [](http_request *rq) {
        kv_list h;
        memset(&h, 0, sizeof h);
        kv_push(&h, "Set-Cookie", "mac=0242AC110002; path=/; SameSite=Strict;", 0);
        ns_http_respond(rq, &h);
        kv_free(&h);
    };
    // The clock is read on both sides of the request because the second may change in between.
    // Once Date is known to lie in that span, its own text is used in the expected head, and the
    // rest can be compared byte for byte.
    int64_t before = time(nullptr);
    HttpReply r = get("/app/main.js");
    int64_t after = time(nullptr);
    ASSERT_TRUE(r.ok);
    int64_t date = parse_date(r.header("Date"));
    EXPECT_GE(date, before);
    EXPECT_LE(date, after);
    std::string expected = "HTTP/1.1 200 OK\r\n"
                           "Set-Cookie: mac=0242AC110002; path=/; SameSite=Strict;\r\n"
                           "Accept-Ranges: bytes\r\n"
                           "Date: " +
        r.header("Date") +
        "\r\n"
        "Last-Modified: " +
        modified() +
        "\r\n"
        "Etag: " +
        etag() +
        "\r\n"
        "Cache-Control: private, max-age=600\r\n"
        "Service-Worker-Allowed: /\r\n"
        "Content-Type: application/x-javascript\r\n"
        "Content-Length: 7\r\n\r\n";
    EXPECT_EQ(r.head, expected);
    EXPECT_EQ(r.body, "main();");
    EXPECT_TRUE(has_log("   send file: " + root + "/app/main.js"));
    EXPECT_TRUE(has_log("200 | GET " + root + "/app/main.js"));

    // A range answer: Content-Range after Accept-Ranges; download name and the layer's headers last.
    HttpReply d = get("/data.bin?download=a.txt", {"Range: bytes=10-"});
    EXPECT_EQ(d.status, 206);
    std::vector<std::string> order = {"Set-Cookie",    "Accept-Ranges",  "Content-Range",      "Date",
                                      "Last-Modified", "Etag",           "Cache-Control",      "Service-Worker-Allowed",
                                      "Content-Type",  "Content-Length", "Content-disposition"};
    EXPECT_EQ(names_of(d), order);
    EXPECT_NE(d.header("Content-disposition").find("attachment; filename="), std::string::npos);
    EXPECT_NE(d.header("Content-disposition").find("a.txt"), std::string::npos);
}

TEST_F(Static, CacheControlFollowsCacheTime) {
    // The setting is read for each answer: both values take effect without restarting the static
    // part. Zero turns into "no-cache" and not into a max-age of 0.
    ns_http_param_allow_cache_time = 0;
    EXPECT_EQ(get("/app/main.js").header("Cache-Control"), "no-cache");
    ns_http_param_allow_cache_time = 3600;
    EXPECT_EQ(get("/app/main.js").header("Cache-Control"), "private, max-age=3600");
}

TEST_F(Static, ValidatorsAnswer304) {
    // The 304 has no other header than Date, and that Date carries the file's shifted modification
    // time, not the current time.
    std::string none = "HTTP/1.1 304 Not Modified\r\nDate: " + modified() + "\r\n\r\n";
    HttpReply a = get("/app/main.js", {"If-None-Match: " + etag()});
    EXPECT_EQ(a.head, none);
    HttpReply b = get("/app/main.js", {"If-Modified-Since: " + modified()});
    EXPECT_EQ(b.head, none);
    // Texts that differ get the file.
    HttpReply c = get("/app/main.js", {"If-Modified-Since: " + http_date(T_FILE - ns_http_if_modified_random + 1)});
    // The date sent is one second later than the file's, which a comparison by order would take as
    // "not modified". The server compares the text for equality, so it sends the file. The quoted
    // tag below differs from the unquoted one for the same reason.
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.body, "main();");
    HttpReply d = get("/app/main.js", {"If-None-Match: \"" + etag() + "\""});
    EXPECT_EQ(d.status, 200);
    // The connection still serves after the bodiless answers.
    EXPECT_EQ(get("/noext").body, "plain");
}

TEST_F(Static, HeadSendsHeadersOnly) {
    HttpReply h = ask("HEAD /data.bin HTTP/1.1\r\nHost: x\r\n\r\n", true);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("Content-Length"), "1000");
    EXPECT_EQ(h.header("Etag"), etag());
    EXPECT_EQ(h.header("Accept-Ranges"), "bytes");
    // Nothing follows the head: the next answer on the connection starts right away.
    HttpReply g = get("/noext");
    // A stray body byte after the HEAD answer would stand in front of this status line and spoil
    // the reply.
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "plain");
    EXPECT_EQ(h.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
}

TEST_F(Static, MimeTypesByExtension) {
    struct Case {
        const char *target;
        const char *type;
    } cases[] = {
        {"/style.css", "text/css"},
        {"/pic.png", "image/png"},
        {"/noext", "application/octet-stream"},
        {"/docs/", "text/html; charset=UTF-8"},
        {"/empty.txt", "text/plain; charset=UTF-8"},
    };
    for (const auto &c : cases) EXPECT_EQ(get(c.target).header("Content-Type"), c.type) << c.target;

    // The lookup is case-sensitive and exact: "HTML" and "gz" get the general binary type. So does
    // "json", although it is on the list of extensions that may have a gzip copy.
    const char *table[][2] = {
        {"htm", "text/html; charset=UTF-8"},
        {"html", "text/html; charset=UTF-8"},
        {"js", "application/x-javascript"},
        {"css", "text/css"},
        {"ico", "image/x-icon"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"png", "image/png"},
        {"tiff", "image/tiff"},
        {"wbmp", "image/vnd.wap.wbmp"},
        {"bmp", "image/x-ms-bmp"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain; charset=UTF-8"},
        {"log", "text/plain; charset=UTF-8"},
        {"doc", "application/msword"},
        {"xls", "application/vnd.ms-excel"},
        {"rtf", "application/rtf"},
        {"pdf", "application/pdf"},
        {"xml", "text/xml"},
        {"rss", "application/rss+xml"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
        {"m4a", "audio/x-m4a"},
        {"ra", "audio/x-realaudio"},
        {"3gpp", "video/3gpp"},
        {"3gp", "video/3gp"},
        {"mp4", "video/mp4"},
        {"mpeg", "video/mpeg"},
        {"mpg", "video/mpeg"},
        {"mov", "video/quicktime"},
        {"webm", "video/webm"},
        {"flv", "video/x-flv"},
        {"m4v", "video/x-m4v"},
        {"mng", "video/x-mng"},
        {"asx", "video/x-ms-asf"},
        {"asf", "video/x-ms-asf"},
        {"wmv", "video/x-ms-wmv"},
        {"avi", "video/x-msvideo"},
        {"map", "text/html; charset=windows-1251"},
        {"HTML", "application/octet-stream"},
        {"json", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"gz", "application/octet-stream"},
    };
    for (const auto &t : table) EXPECT_STREQ(ns_http_get_mime_type(t[0]), t[1]) << t[0];
    EXPECT_STREQ(ns_http_get_mime_type(nullptr), "application/octet-stream");
}

// ---- ranges --------------------------------------------------------------------------------

TEST_F(Static, RangeAnswers) {
    // Only the start of a range counts, and the answer runs to the end of the file:
    // "bytes=100-199" returns bytes 100 to 999. A start of 0 is the whole file with 200. A start
    // at or past the size gives 416, so 999 is the last valid one here; the form "-100" and a
    // number too large to hold give 416 as well.
    struct Case {
        const char *range;  // nullptr: no Range header
        int status;
        const char *content_range;  // "" when absent
        size_t from;                // first byte of the body
    } cases[] = {
        {"bytes=100-199", 206, "bytes 100-999/1000", 100},
        {"bytes=999-", 206, "bytes 999-999/1000", 999},
        {"bytes=0-99", 200, "", 0},
        {"bytes=1000-", 416, "", 0},
        {"bytes=-100", 416, "", 0},
        {"bytes=99999999999999999999-", 416, "", 0},
        {"bytes=", 200, "", 0},  // too short to hold a number: no range
        {"bytes", 200, "", 0},
        {"", 200, "", 0},
        {"bytes=abc", 200, "", 0},  // no digits: start 0
        {nullptr, 200, "", 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> extra;
        if (c.range) extra.push_back(std::string("Range: ") + c.range);
        HttpReply r = get("/data.bin", extra);
        std::string label = c.range ? c.range : "(none)";
        ASSERT_TRUE(r.ok) << label;
        EXPECT_EQ(r.status, c.status) << label;
        if (c.status == 416) {
            EXPECT_EQ(r.head,
                      "HTTP/1.1 416 Range Not Satisfiable\r\nAccept-Ranges: bytes\r\n"
                      "Content-Type: text/html\r\nContent-Length: 21\r\n\r\n")
                << label;
            EXPECT_EQ(r.body, "Range Not Satisfiable") << label;
            // The 416 answer has its own fixed head and body, so the checks below, which expect
            // file content, do not apply to it.
            continue;
        }
        // Tells a header that is absent from one that is present but empty; both would read as "".
        bool found = false;
        std::string cr = r.header("Content-Range", &found);
        EXPECT_EQ(cr, c.content_range) << label;
        EXPECT_EQ(found, *c.content_range != 0) << label;
        // The length counts what is sent, not the file: from 100 on it is 900.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(1000 - c.from)) << label;
        EXPECT_EQ(r.body, file_1000.substr(c.from)) << label;
    }
    // The empty file has no byte to start at.
    EXPECT_EQ(get("/empty.txt", {"Range: bytes=0-"}).status, 416);
}

// ---- gzip copies ---------------------------------------------------------------------------

std::string gunzip(const std::string &data, const std::string &scratch) {
    write_file(scratch, data);
    int status = -1;
    std::string out = run_capture({"gzip", "-dc"}, scratch, &status);
    unlink(scratch.c_str());
    // The marker differs from the content the tests expect, so a body that is not valid gzip shows
    // up as a failed comparison and cannot pass as an empty file.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<not gzip>";
}

TEST_F(Static, GzipCopyIsMadeUsedAndRemade) {
    const std::vector<std::string> gz = {"Accept-Encoding: deflate, gzip"};
    std::string css = root + "/style.css";
    std::string copy = copy_of(css);
    std::string plain = read_file(css);

    // The request that finds no copy gets the plain file while the copy is made. This answer
    // offers no ranges. The checks below need the copy to be finished by the time the reply has
    // been read.
    HttpReply first = get("/style.css", gz);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, plain);
    EXPECT_EQ(first.count("Accept-Ranges"), 0u);
    EXPECT_EQ(first.count("Content-Encoding"), 0u);
    struct stat st;
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // One entry under the final name: the temporary file used during compression must be gone.
    ASSERT_EQ(dir_names(cache), std::vector<std::string>{copy.substr(cache.size() + 1)});
    EXPECT_TRUE(has_log("create gzip temp file for " + css + " ..."));
    EXPECT_TRUE(has_log(copy + " created"));

    HttpReply second = get("/style.css", gz);
    EXPECT_EQ(second.header("Content-Encoding"), "gzip");
    EXPECT_EQ(second.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(second.header("Content-Type"), "text/css");
    // The body must be the bytes of the copy on disk. Unpacking it further down shows that the
    // copy really holds the source.
    EXPECT_EQ(second.body, read_file(copy));
    EXPECT_LT(second.body.size(), plain.size());
    EXPECT_EQ(gunzip(second.body, tmp.file("g.gz")), plain);
    EXPECT_EQ(names_of(second).back(), "Content-Encoding");

    // Ranges of a copy count in bytes of the copy.
    HttpReply part = get("/style.css", {"Accept-Encoding: gzip", "Range: bytes=5-"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, read_file(copy).substr(5));

    // Without gzip in Accept-Encoding the file itself.
    EXPECT_EQ(get("/style.css").body, plain);

    // The file changes (newer time): plain once more, the copy is remade from the new content.
    write_file(css, "p{}" + std::string(3000, 'y'));
    set_mtime(css, T_FILE + 100);
    HttpReply third = get("/style.css", gz);
    EXPECT_EQ(third.count("Content-Encoding"), 0u);
    EXPECT_EQ(third.body, read_file(css));
    HttpReply fourth = get("/style.css", gz);
    EXPECT_EQ(fourth.header("Content-Encoding"), "gzip");
    EXPECT_EQ(gunzip(fourth.body, tmp.file("g.gz")), read_file(css));

    // The file is replaced by one with an older time: the old copy is not served.
    write_file(css, "older{}" + std::string(3000, 'z'));
    // The copy on disk was made for a later time than the file has now, so a test for "copy not
    // older than the file" would accept it. The server has to notice that the times do not belong
    // together.
    set_mtime(css, T_FILE - 100);
    HttpReply fifth = get("/style.css", gz);
    EXPECT_EQ(fifth.count("Content-Encoding"), 0u);
    EXPECT_EQ(fifth.body, read_file(css));
    HttpReply sixth = get("/style.css", gz);
    // This also proves that the answer was compressed: a plain body would come back as the marker
    // text of gunzip.
    EXPECT_EQ(gunzip(sixth.body, tmp.file("g.gz")), read_file(css));
}

TEST_F(Static, NoCopyForOtherExtensionsOrWhenDisabled) {
    const std::vector<std::string> gz = {"Accept-Encoding: gzip"};
    // Two rounds, because a first request would get the plain file in any case; only a second one
    // could show a copy that was made by mistake.
    for (int i = 0; i < 2; i++) {
        HttpReply r = get("/pic.png", gz);
        EXPECT_EQ(r.count("Content-Encoding"), 0u);
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(get("/noext", gz).count("Content-Encoding"), 0u);
    }
    EXPECT_TRUE(dir_names(cache).empty());
    ns_http_param_gzip_cache_enabled = 0;
    // main.js may have a copy by its extension, so it is the switch alone that prevents one here.
    for (int i = 0; i < 2; i++) EXPECT_EQ(get("/app/main.js", gz).count("Content-Encoding"), 0u);
    ns_http_param_gzip_cache_enabled = 1;
    EXPECT_TRUE(dir_names(cache).empty());
}

TEST_F(Static, FailedCompressorLeavesNoCopy) {
    // A gzip that writes a little and dies, then one that fails: nothing is kept or served.
    std::string bin = tmp.file("bin");
    mkdir(bin.c_str(), 0755);
    const char *old_path = getenv("PATH");
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    std::string saved = old_path ? old_path : "";
    // The directory with the false gzip comes first in PATH and hides the real program, while the
    // shell and cat are still found behind it.
    setenv("PATH", (bin + ":" + saved).c_str(), 1);
    for (const char *script :
         {"#!/bin/sh\ncat >/dev/null\nprintf partial\nkill -9 $$\n", "#!/bin/sh\nprintf partial\nexit 1\n"}) {
        write_file(bin + "/gzip", script);
        chmod((bin + "/gzip").c_str(), 0755);
        // The second request shows that the partial output of the first was neither kept nor
        // served. Both rounds get the whole plain file.
        for (int i = 0; i < 2; i++) {
            HttpReply r = get("/app/main.js", {"Accept-Encoding: gzip"});
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "main();");
            EXPECT_EQ(r.count("Content-Encoding"), 0u);
            EXPECT_EQ(r.count("Accept-Ranges"), 0u);
            EXPECT_TRUE(dir_names(cache).empty());
        }
    }
    setenv("PATH", saved.c_str(), 1);
    // With the real compressor the copy is made on the next request.
    get("/app/main.js", {"Accept-Encoding: gzip"});
    EXPECT_EQ(get("/app/main.js", {"Accept-Encoding: gzip"}).header("Content-Encoding"), "gzip");
}

TEST_F(Static, CacheDirectoryThatCannotBeMadeServesPlainWithoutRanges) {
    // The cache directory's parent is a file.
    write_file(tmp.file("var"), "not a directory");
    for (int i = 0; i < 2; i++) {
        // With no place for a copy, the request is still treated as one that is waiting for it:
        // the range is ignored and the whole file comes with 200. Without gzip in the request, the
        // same range gives 206 below.
        HttpReply r = get("/app/main.js", {"Accept-Encoding: gzip", "Range: bytes=2-"});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "main();");
        EXPECT_EQ(r.count("Accept-Ranges"), 0u);
    }
    EXPECT_EQ(get("/app/main.js", {"Range: bytes=2-"}).status, 206);
}

TEST_F(Static, OldCacheDirectoryIsRemovedAtStart) {
    mkdir(tmp.file("var").c_str(), 0755);
    mkdir(cache.c_str(), 0755);
    write_file(cache + "/old.gz", "stale");
    // Stopping and starting the static part stands for a restart of the server. The whole
    // directory must be gone afterwards, not only its files.
    ns_http_static_free();
    ns_http_static_init();
    struct stat st;
    EXPECT_NE(stat(cache.c_str(), &st), 0);

    // A cache directory that is a link: the link goes, what it points to stays.
    std::string other = tmp.file("other");
    mkdir(other.c_str(), 0755);
    write_file(other + "/keep.txt", "keep");
    ASSERT_EQ(symlink(other.c_str(), cache.c_str()), 0);
    ns_http_static_free();
    ns_http_static_init();
    // lstat looks at the link itself; stat would follow it and could not tell whether the link was
    // removed.
    EXPECT_NE(lstat(cache.c_str(), &st), 0);
    EXPECT_EQ(read_file(other + "/keep.txt"), "keep");
}

// ---- memory cache --------------------------------------------------------------------------

TEST_F(Static, MemoryCacheHoldsFilesWithinItsLimit) {
    // The limit is for all entries together. data.bin takes 1000 of the 1500 bytes, which leaves
    // too little for the 4006 bytes of style.css.
    ns_http_param_memcache = 1500;
    for (int i = 0; i < 2; i++) {
        HttpReply r = get("/data.bin", {"Range: bytes=900-"});
        EXPECT_EQ(r.status, 206);
        EXPECT_EQ(r.body, file_1000.substr(900));
    }
    // One add and two uses: the first request also reads from the entry it has just made. The
    // entry holds the whole file although only its last 100 bytes were asked for.
    EXPECT_EQ(count_log("   add to memcache: " + root + "/data.bin"), 1u);
    EXPECT_EQ(count_log("   use from memcache: " + root + "/data.bin"), 2u);
    EXPECT_EQ(ns_http_stat_memcache_size, 1000u);

    // A file that does not fit is streamed, and the full line is logged each time.
    for (int i = 0; i < 2; i++) EXPECT_EQ(get("/style.css").body.size(), 4006u);
    EXPECT_EQ(count_log("   memcache is full: 1000 bytes of 1500 available"), 2u);

    // An empty file from the memory cache.
    HttpReply e = get("/empty.txt");
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.header("Content-Length"), "0");
    EXPECT_EQ(e.body, "");
    EXPECT_TRUE(has_log("   use from memcache: " + root + "/empty.txt"));

    // A changed file replaces its entry, also when its time is the same.
    std::string changed(1000, 'Q');
    // Size and modification time stay as they were, so those two alone would not reveal the new
    // content.
    write_file(root + "/data.bin", changed);
    set_mtime(root + "/data.bin", T_FILE);
    EXPECT_EQ(get("/data.bin").body, changed);
    write_file(root + "/data.bin", std::string(400, 'R'));
    set_mtime(root + "/data.bin", T_FILE + 5);
    EXPECT_EQ(get("/data.bin").body, std::string(400, 'R'));
    // The replaced entry's 1000 bytes must be taken off the total before the 400 new ones count;
    // the empty file adds nothing.
    EXPECT_EQ(ns_http_stat_memcache_size, 400u);
}

// ---- streaming -----------------------------------------------------------------------------

TEST_F(Static, DeferredAnswerKeepsPipelinedAnswersInOrder) {
    // The first request is answered later, outside the parser; the one behind it at once.
    std::vector<http_request *> held;
    // Counts requests, so that the first one is kept back and the second is answered at once from
    // inside the route.
    int seen = 0;
    g_route = [&](http_request *r) {
        if (seen++ == 0) held.push_back(r);
        else ns_http_respond(r, nullptr);
    };
    HttpReply a, b;
    run_client(
        [&] {
            // Both requests go out in one piece, so the second is there while the first has no
            // answer yet. If its answer overtook, a would hold "plain".
            client.send(http_get("/data.bin") + http_get("/noext"));
            a = client.read_reply(5000);
            b = client.read_reply(5000);
        },
        [&] {
            if (!held.empty()) {
                http_request *r = held.back();
                // The list is emptied before answering, so a further call of this function cannot
                // answer the same request twice.
                held.clear();
                ns_http_respond(r, nullptr);
            }
        });
    EXPECT_EQ(a.body, file_1000);
    EXPECT_EQ(b.body, "plain");
}

TEST_F(Static, LargeFileIsStreamedWhole) {
    // Around the piece that goes out with the head, and well past it.
    for (size_t n : {(size_t)64511, (size_t)64512, (size_t)64513, (size_t)65536, (size_t)131073}) {
        std::string data;
        // The pattern repeats every 253 bytes, which does not divide 65536, so a piece that is
        // repeated, lost or shifted by a buffer's length changes the content.
        for (size_t i = 0; i < n; i++) data.push_back((char)(i * 13 % 253));
        write_file(root + "/n.bin", data);
        HttpReply r = get("/n.bin");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(n));
        // Compared inside EXPECT_TRUE so that a failure does not print both bodies in full.
        EXPECT_TRUE(r.body == data) << n;
    }
    std::string big;
    for (int i = 0; i < 300000; i++) big.push_back((char)(i * 31 % 251));
    write_file(root + "/big.bin", big);
    HttpReply r = get("/big.bin");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(r.body == big);
    HttpReply tail = get("/big.bin", {"Range: bytes=200000-"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.header("Content-Range"), "bytes 200000-299999/300000");
    EXPECT_TRUE(tail.body == big.substr(200000));
}

TEST_F(Static, FileThatShrinksWhileServedClosesTheConnection) {
    std::string path = root + "/shrinks.bin";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extends the new file to 32 MiB, or 33,554,432 bytes, of zeros without writing them.
    ASSERT_EQ(ftruncate(fd, 32 << 20), 0);
    close(fd);
    // The head with the full length is already on its way when the file is cut to 1 MiB. The
    // server can no longer supply what it announced, and closing the connection is the way to tell
    // the client.
    g_route = [&](http_request *r) {
        ns_http_respond(r, nullptr);
        truncate(path.c_str(), 1 << 20);
    };
    // A small receive buffer slows the transfer, so most of the file has not been sent yet when it
    // shrinks.
    raw_set_rcvbuf(client.fd.fd, 64 << 10);
    std::string got;
    bool eof = false;
    run_client([&] {
        client.send(http_get("/shrinks.bin"));
        got = raw_read_until_eof(client.fd.fd, 8000, &eof);
    });
    EXPECT_TRUE(eof) << "the client waits for bytes that never come";
    EXPECT_NE(got.find("Content-Length: 33554432\r\n"), std::string::npos);
    EXPECT_LT(got.size(), (size_t)(32 << 20));
}

}  // namespace

namespace {

// Descriptors of this process that name path (an open file that was replaced shows as
// "<path> (deleted)").
int open_descriptors_of(const std::string &path) {
    int n = 0;
    // The server runs in this same process, so its open files are listed here too. The descriptor
    // used for the listing itself is closed by the time it is looked up, and the failed readlink
    // skips it.
    for (const std::string &name : dir_names("/proc/self/fd")) {
        char target[4096];
        ssize_t len = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        if (len <= 0) continue;
        // readlink does not terminate its result; the byte held back in the size above makes room
        // for that.
        target[len] = 0;
        // Only the beginning is compared, so that a "(deleted)" entry counts. A longer name such
        // as "<path>.new" would count as well.
        if (strncmp(target, path.c_str(), path.size()) == 0) n++;
    }
    return n;
}

TEST_F(Static, FileKeptOpenFollowsEveryChangeOfThePath) {
    std::string path = root + "/k.bin";
    write_file(path, std::string(5000, 'a'));
    EXPECT_EQ(get("/k.bin").body, std::string(5000, 'a'));
    // The second request can be answered from the file that was kept open, which is the state the
    // changes below have to break.
    EXPECT_EQ(get("/k.bin").body, std::string(5000, 'a'));

    // Replaced by another file of the same size and time.
    write_file(path + ".new", std::string(5000, 'b'));
    set_mtime(path + ".new", T_FILE);
    set_mtime(path, T_FILE);
    // The new file takes over the path with equal size and time, so its identity on disk is what
    // tells the two apart.
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(get("/k.bin").body, std::string(5000, 'b'));

    // Written in place: same file, same size, same modification time given back.
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "c", 1, 0), 1);
    close(fd);
    // Now the file's identity, size and modification time all match the previous answer. What
    // remains different is the inode's change time, which moves with the write and with this call.
    set_mtime(path, T_FILE);
    EXPECT_EQ(get("/k.bin").body, "c" + std::string(4999, 'b'));

    // Removed: 404, and nothing of it stays open.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(get("/k.bin").status, 404);
    EXPECT_EQ(open_descriptors_of(path), 0);
}

TEST_F(Static, FileReplacedWhileStreamedEndsWholeAndIsClosedAfter) {
    std::string path = root + "/r.bin";
    std::string old_data, new_data;
    for (int i = 0; i < (4 << 20); i++) old_data.push_back((char)(i * 7 % 251));
    new_data = std::string(1000, 'n');
    write_file(path, old_data);
    bool replaced = false;
    // The answer is started first and the path replaced right after it, in the same callback,
    // while most of the 4 MiB is still to be sent. The flag keeps the second request from
    // replacing the file again.
    g_route = [&](http_request *r) {
        ns_http_respond(r, nullptr);
        if (!replaced) {
            replaced = true;
            write_file(path + ".new", new_data);
            rename((path + ".new").c_str(), path.c_str());
        }
    };
    raw_set_rcvbuf(client.fd.fd, 64 << 10);
    HttpReply first = get("/r.bin");
    EXPECT_EQ(first.header("Content-Length"), std::to_string(old_data.size()));
    // An open descriptor keeps the old file readable after the rename, so the answer must finish
    // from that descriptor and not open the path again halfway.
    EXPECT_TRUE(first.body == old_data);
    EXPECT_EQ(get("/r.bin").body, new_data);
    // The old file's descriptor went with its answer; the new one may stay open for reuse.
    EXPECT_LE(open_descriptors_of(path), 1);
    ASSERT_EQ(unlink(path.c_str()), 0);
    // This request is what lets the server find the path gone and drop the descriptor it may have
    // kept; the count is taken only afterwards.
    EXPECT_EQ(get("/r.bin").status, 404);
    EXPECT_EQ(open_descriptors_of(path), 0);
}

TEST_F(Static, RootFileThatAppearsOverTheFallbackIsServedAtOnce) {
    // Misses under the root are remembered only once its directory has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(get("/only.js").body, "only();");
    // Asked twice so that the second request may use a remembered miss under the root. The file
    // created next must override that memory at once.
    EXPECT_EQ(get("/only.js").body, "only();");
    write_file(root + "/only.js", "root();");
    EXPECT_EQ(get("/only.js").body, "root();");
    // The way back: with the root file gone, the next request has to return to the fallback, not
    // to a 404 or the old content.
    ASSERT_EQ(unlink((root + "/only.js").c_str()), 0);
    EXPECT_EQ(get("/only.js").body, "only();");
    // The same below the root: a directory that gains the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    mkdir((root + "/services/lib").c_str(), 0755);
    write_file(root + "/services/lib/x.js", "fallback x");
    mkdir((root + "/lib").c_str(), 0755);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(get("/lib/x.js").body, "fallback x");
    EXPECT_EQ(get("/lib/x.js").body, "fallback x");
    // Adding this file changes the directory "lib" and not the root above it, so watching the root
    // alone would leave the remembered miss in force.
    write_file(root + "/lib/x.js", "root x");
    EXPECT_EQ(get("/lib/x.js").body, "root x");
}

TEST_F(Static, PeerThatClosesItsSideAfterAskingGetsALargeFileWhole) {
    std::string big;
    for (int i = 0; i < 5 * 1024 * 1024; i++) big.push_back((char)(i * 29 % 251));
    write_file(root + "/five.bin", big);
    // Uses a connection of its own because it shuts down its sending side, which would end the
    // fixture's shared one.
    RawFd fd(raw_tcp_connect(port));
    ASSERT_TRUE(fd);
    raw_set_rcvbuf(fd.fd, 65536);
    std::string got;
    bool eof = false;
    run_client(
        [&] {
            raw_write_all(fd.fd, "GET /five.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            // The server now reads an end of input while almost all of the 5 MiB is still to go.
            // It must not take that for a client that has left: this one still reads.
            shutdown(fd.fd, SHUT_WR);
            usleep(300000);  // the loop passes many times before the reader starts
            got = raw_read_until_eof(fd.fd, 10000, &eof);
        },
        {}, 15000);
    EXPECT_TRUE(eof);
    size_t at = got.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 200"), 0) << got.substr(0, 40);
    // The 4 is the blank line that ends the head; everything after it is body. The size is checked
    // first, so a truncated answer is reported with its length.
    EXPECT_EQ(got.size() - at - 4, big.size());
    EXPECT_TRUE(got.compare(at + 4, std::string::npos, big) == 0);
}

}  // namespace
