// The configuration, error-list and log methods of the setup service, in process: the handlers
// are compiled into this test and called through the RPC layer on a peer made here, over a
// temporary services directory; every answer is caught by ns_rpc_on_send.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../src/backend/keystead/ks_config.cpp"
#include "rpc_answers.h"
#include "testfs.h"
#include "logger.h"

// What the program defines elsewhere and the handlers use.
char *services_dir = nullptr;
// The test covers null, the empty string, any slash, ".." anywhere in the text and exactly ".", so
// "a..b" and "..%2f" are refused while "%2e%2e" passes. It reads only up to the first NUL: a name
// holding one inside looks like its shorter beginning here and has to be caught by its length
// elsewhere.
bool is_plain_name(const char *name) {
    return name && *name && !strchr(name, '/') && !strstr(name, "..") && strcmp(name, ".") != 0;
}

namespace fs = std::filesystem;

namespace {

// Global, like app_lines, because the hooks are plain functions that get no pointer to the
// fixture. call() empties it before each request; app_lines is emptied only in SetUp.
std::vector<std::string> sent;
std::vector<std::string> app_lines;

// Copies by length, so the answer outlives the callback's buffer.
void on_send(ns_rpc *, const char *text, size_t len) { sent.emplace_back(text, len); }
void on_print(const char *text, int len) { app_lines.emplace_back(text, (size_t)len); }

// Whether text parses as JSON with the library's strict reader (UTF-8 checked too).
bool valid_json(const std::string &text) {
    // Null means the parse failed, and json_free is then called with that null.
    json_token *t = json_safe(text.c_str(), (int32_t)text.size());
    bool ok = t != nullptr;
    json_free(t);
    return ok;
}

// Runs the real handlers on one in-process peer. The services directory, the send hook and the
// logger are process-wide globals that SetUp points at this fixture and TearDown resets, so two of
// these tests cannot run at once in one process.
class KsConfig : public ::testing::Test {
  protected:
    ns_rpc peer{};
    TempDir tmp;
    std::string dir;  // the services directory
    // Owned by the fixture; service_logger only borrows it between SetUp and TearDown.
    logger_ctx *log = nullptr;

    void SetUp() override {
        // With an empty path, path("core") would become "/core" and the tests would write at the
        // root of the file system.
        ASSERT_FALSE(tmp.path.empty());
        dir = tmp.path;
        // Allocated with strdup because TearDown releases it with free. A test that swaps the
        // directory must do the same, or leave null, which free accepts.
        services_dir = strdup(dir.c_str());
        sent.clear();
        app_lines.clear();
        ns_rpc_init();
        ns_rpc_on_send = on_send;
        // The id shows up in the log lines, zero-padded to nine digits:
        // SetConfigChangesExistingTopLevelKeys looks for "[000000007]".
        peer.id = 7;
        peer.flags = NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
        // call() reaches a handler only through the name registered here, so a further method
        // under test needs its own line.
        ns_rpc_api_request("get_config", api_get_config, nullptr, nullptr, nullptr);
        ns_rpc_api_request("set_config", api_set_config, nullptr, nullptr, nullptr);
        ns_rpc_api_request("reset_to_def", api_reset_to_def, nullptr, nullptr, nullptr);
        ns_rpc_api_request("log_files", api_log_files, nullptr, nullptr, nullptr);
        ns_rpc_api_request("delete_logs", api_delete_logs, nullptr, nullptr, nullptr);
        ns_rpc_api_request("error_list", api_error_list, nullptr, nullptr, nullptr);
        log = logger_init();
        log->flags = LOGGER_ENABLED | 1;
        log->dir = nullptr;
        // Log lines go to app_lines, where logged() searches them.
        log->on_print = on_print;
        service_logger = log;
        service_param_log_app = 1;
    }
    void TearDown() override {
        service_param_log_app = 0;
        // The global is cleared before the logger is freed, so that it never points at freed
        // memory.
        service_logger = nullptr;
        logger_free(log);
        ns_rpc_clear_queue(&peer, 1);
        ns_rpc_on_send = nullptr;
        ns_rpc_free();
        free(services_dir);
        services_dir = nullptr;
    }

    // One request with raw params text (empty: none); the one answer sent.
    std::string call(const std::string &method, const std::string &params = "") {
        // Emptied first, so that the count of one checked below belongs to this request alone.
        sent.clear();
        std::string text = "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"" + method + "\"";
        if (!params.empty()) text += ",\"params\":" + params;
        text += "}";
        // The RPC layer takes a writable buffer, so the request is copied; the closing zero is
        // added but not counted in the length passed on.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        ns_rpc_process(&peer, buf.data(), (int32_t)text.size());
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. With no answer the caller gets an empty string and its own comparison
        // fails too.
        EXPECT_EQ(sent.size(), 1u) << text;
        return sent.empty() ? "" : sent.back();
    }
    std::string path(const std::string &rel) const { return dir + "/" + rel; }
    // Names of the entries of the services directory in directory order (not beginning with ".").
    std::vector<std::string> entries() const {
        // The order is whatever readdir gives, unsorted. Tests build their expected text from it
        // because the answers follow the same order; the directory must not change between this
        // call and the request. A directory that cannot be opened gives an empty list.
        std::vector<std::string> out;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    // Searches all lines since SetUp, not just those of the last call, so a negative check covers
    // every earlier request of the test.
    bool logged(const std::string &needle) const {
        for (auto &l : app_lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
};

// The names that must never reach the file system, as JSON texts of a request value.
const char *const bad_names[] = {
    "\"\"",     "\".\"",     "\"..\"",        "\"a/b\"", "\"a..b\"", "\"../x\"", "\"/abs\"",
    "\"x/..\"", "\"..%2f\"", "\"a\\u0000b\"", "null",    "{}",       "[\"a\"]",
};

// ---- get_config ----------------------------------------------------------------------------

const char *SCHEMA = "top=1\n"
                     "[general]\r\n"
                     "name=Name of the service\n"
                     "# a comment=x\n"
                     "\n"
                     "port = Port\n"
                     "[network]\r"
                     "ip=Address\n"
                     "bad line\n"
                     "[generic]\n"
                     "gx=y=z\n";
// Unlike in the schema, the header [group] opens no object here: the keys after it land beside
// those before it. "[nohdr=2" has no closing bracket and counts as a key.
const char *CONFIG = "name=core\n"
                     "# commented=1\n"
                     "[group]\n"
                     "port=9000\r\n"
                     "\r\n"
                     "general=yes\n"
                     " spaced = v \n"
                     "[nohdr=2\n";

TEST_F(KsConfig, GetConfigOfOneService) {
    write_file(path("core/config.shema"), SCHEMA);
    write_file(path("core/config.cfg"), CONFIG);
    // CR, LF and CRLF each end a line, so "ip" is found after the lone CR. A line is split at its
    // first "=", which makes "gx=y=z" the key "gx" with the value "y=z", and blanks around the
    // sign are kept. The comment and the line without "=" vanish; "top", before any header, sits
    // at the root.
    const std::string schema = "{\"top\":\"1\",\"general\":{\"name\":\"Name of the service\",\"port \":\" Port\"},"
                               "\"network\":{\"ip\":\"Address\"},\"generic\":{\"gx\":\"y=z\"}}";
    const std::string data =
        "{\"name\":\"core\",\"port\":\"9000\",\"general\":\"yes\",\" spaced \":\" v \",\"[nohdr\":\"2\"}";
    // Empty params leave the member out of the request. An unknown part selects neither half but
    // still names the service, while a null part counts as absent and gives both. A services
    // filter that matches nothing drops the service itself.
    struct Case {
        const char *params;
        std::string result;
    } cases[] = {
        {"", "{\"core\":{\"schema\":" + schema + ",\"data\":" + data + "}}"},
        {"{\"part\":\"schema\"}", "{\"core\":" + schema + "}"},
        {"{\"part\":\"data\"}", "{\"core\":" + data + "}"},
        {"{\"part\":\"x\"}", "{\"core\":{}}"},
        {"{\"part\":null}", "{\"core\":{\"schema\":" + schema + ",\"data\":" + data + "}}"},
        // Groups selected by name keep all their keys; data keys by their own names.
        {"{\"param_names\":[\"gen*\"]}",
         "{\"core\":{\"schema\":{\"general\":{\"name\":\"Name of the service\",\"port \":\" Port\"},"
         "\"generic\":{\"gx\":\"y=z\"}},\"data\":{\"general\":\"yes\"}}}"},
        {"{\"param_names\":[\"n?me\",\"ip\"],\"part\":\"data\"}", "{\"core\":{\"name\":\"core\"}}"},
        // A null pattern selects the keys before the first group header.
        {"{\"param_names\":[null],\"part\":\"schema\"}", "{\"core\":{\"top\":\"1\"}}"},
        // A filter that is no array matches nothing.
        {"{\"param_names\":\"gen*\"}", "{\"core\":{\"schema\":{},\"data\":{}}}"},
        {"{\"services\":[\"co*\"],\"part\":\"x\"}", "{\"core\":{}}"},
        {"{\"services\":[\"x*\"]}", "{}"},
        {"{\"services\":\"core\"}", "{}"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(call("get_config", c.params), R(c.result));
    }
}

TEST_F(KsConfig, GetConfigListsEveryEntryButHiddenOnes) {
    write_file(path("core/config.cfg"), "a=1");
    write_file(path("script/config.shema"), "[g]\nk=v");
    write_file(path("notes.txt"), "a=1");
    write_file(path(".hidden/config.cfg"), "a=1");
    fs::create_directories(path("empty"));
    // Keyed by name because the order is known only at run time. A plain file such as notes.txt is
    // listed like a directory, with both halves empty, and a missing config or schema file gives
    // an empty object, not an error.
    std::map<std::string, std::string> expected = {
        {"core", "{\"schema\":{},\"data\":{\"a\":\"1\"}}"},
        {"script", "{\"schema\":{\"g\":{\"k\":\"v\"}},\"data\":{}}"},
        {"notes.txt", "{\"schema\":{},\"data\":{}}"},
        {"empty", "{\"schema\":{},\"data\":{}}"},
    };
    std::string want = "{";
    for (const std::string &name : entries()) {
        if (want.size() > 1) want += ",";
        want += "\"" + name + "\":" + expected.at(name);
    }
    want += "}";
    EXPECT_EQ(call("get_config"), R(want));

    free(services_dir);
    // A services directory that does not exist answers an empty object.
    services_dir = strdup(path("missing").c_str());
    EXPECT_EQ(call("get_config"), R("{}"));
}

TEST_F(KsConfig, GetConfigEscapesNamesAndValues) {
    const std::string svc = "q\"b\\s\x01";
    write_file(path(svc + "/config.shema"), "[g\"1]\nk\\=v\"\tx\n");
    write_file(path(svc + "/config.cfg"), std::string("v=\xff\xfe ok \xc3\xa9\nk\x7f=\x02\n"));
    std::string got = call("get_config");
    EXPECT_EQ(got,
              R("{\"q\\\"b\\\\s\\u0001\":{\"schema\":{\"g\\\"1\":{\"k\\\\\":\"v\\\"\\tx\"}},"
                "\"data\":{\"v\":\"\xEF\xBF\xBD\xEF\xBF\xBD ok \xc3\xa9\",\"k\x7f\":\"\\u0002\"}}}"));
    EXPECT_TRUE(valid_json(got));
    // An invalid UTF-8 directory name is shown with replacement characters.
    fs::remove_all(path(svc));
    // C3 begins a two-byte sequence but "(" cannot continue it, so just C3 is replaced and "("
    // survives.
    fs::create_directories(path("bad\xc3("));
    got = call("get_config", "{\"part\":\"data\"}");
    EXPECT_EQ(got, R("{\"bad\xEF\xBF\xBD(\":{}}"));
    EXPECT_TRUE(valid_json(got));
}

TEST(KsJsonText, InvalidUtf8IsReplacedAtAnyOffset) {
    auto put = [](const std::string &s) {
        jstr js{};
        // The text is copied out by js.len before jstr_free releases the buffer. ks_json_str
        // writes the surrounding quotes itself, so the expected strings below add them.
        ks_json_str(&js, s.data(), s.size());
        std::string out(js.buf, js.len);
        jstr_free(&js);
        return out;
    };
    const std::string FFFD = "\xEF\xBF\xBD";
    // Replacement goes byte by byte, not once per bad sequence: the three bytes of a surrogate
    // give three U+FFFD. U+FFFF, the last item of the first case, is a valid encoding and stays.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf"},
        {"\xc0\x80", FFFD + FFFD},                        // overlong
        {"\xed\xa0\x80", FFFD + FFFD + FFFD},             // surrogate
        {"\xf4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"ab\xe2\x82", "ab" + FFFD + FFFD},               // cut short at the end
        {"\x80x", FFFD + "x"},
    };
    for (auto &c : cases) EXPECT_EQ(put(c.in), "\"" + c.out + "\"") << c.in;
    // A bad byte at every offset of an ASCII run, across the eight-byte steps.
    for (size_t at = 0; at < 20; at++) {
        // Twenty bytes make two full steps of eight and a tail of four, so the bad byte visits
        // each position of a step and of the tail. With at = 9 the result is nine letters, U+FFFD
        // and ten letters.
        std::string in(20, 'a');
        in[at] = (char)0xff;
        std::string want = "\"" + std::string(at, 'a') + FFFD + std::string(19 - at, 'a') + "\"";
        EXPECT_EQ(put(in), want) << at;
        EXPECT_TRUE(valid_json(put(in)));
    }
}

// ---- set_config ----------------------------------------------------------------------------

TEST_F(KsConfig, SetConfigChangesExistingTopLevelKeys) {
    // Holds a line for each outcome: a plain key, a commented-out key, one to be nulled, one that
    // keeps its value, one that takes an object, and a key below a header.
    const std::string before = "name=core\n# port=80\nhost=a\nlevel=1\nobj=x\n[net]\nip=1.2.3.4\n";
    write_file(path("core/config.cfg"), before);
    write_file(path("script/config.cfg"), "a=1\n");
    // A commented key is switched on by a value (port), and null turns a key into a comment with a
    // placeholder (host). An object is stored as compact JSON on one line. Keys not found before
    // the first header, here "ip" and "missing", are not added, a service without a directory is
    // not created, and "flat", whose value is no object, is passed over.
    EXPECT_EQ(call("set_config",
                   "{\"core\":{\"name\":\"edge\",\"port\":8080,\"host\":null,\"level\":\"1\","
                   "\"obj\":{\"x\": [1, \"a\\\"b\"]},\"ip\":\"9.9.9.9\",\"missing\":\"x\"},"
                   "\"script\":{\"b\":\"2\"},\"nodir\":{\"a\":\"1\"},\"flat\":5}"),
              R("true"));
    EXPECT_EQ(read_file(path("core/config.cfg")),
              "name=edge\nport=8080\n# host=<string>\nlevel=1\nobj={\"x\":[1,\"a\\\"b\"]}\n[net]\nip=1.2.3.4\n");
    EXPECT_EQ(read_file(path("script/config.cfg")), "a=1\n");
    EXPECT_FALSE(fs::exists(path("nodir")));
    EXPECT_TRUE(logged("APP [000000007] set config for core:"));
    EXPECT_TRUE(logged("- name"));
    EXPECT_TRUE(logged("- port"));
    EXPECT_TRUE(logged("- host"));
    EXPECT_FALSE(logged("- level"));
    EXPECT_FALSE(logged("edge"));  // values are not logged
    // The four are name, port, host and obj; level was sent with the value it already had and does
    // not count.
    EXPECT_TRUE(logged("- 4 changes"));
    EXPECT_TRUE(logged("set config for script:"));
    EXPECT_TRUE(logged("- 0 changes"));
    // A file whose text does not change is left alone.
    struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    // A rewrite would stamp the file with the present time, so finding 1000000 afterwards proves
    // that nothing was written.
    ASSERT_EQ(utimensat(AT_FDCWD, path("script/config.cfg").c_str(), old_times, 0), 0);
    EXPECT_EQ(call("set_config", "{\"script\":{\"a\":\"1\"}}"), R("true"));
    struct stat st;
    ASSERT_EQ(stat(path("script/config.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000);
    // Params that are no object change nothing.
    EXPECT_EQ(call("set_config", "[1]"), R("true"));
    EXPECT_EQ(call("set_config"), R("true"));
}

TEST_F(KsConfig, SetConfigRefusesLineBreaksAndBadNamesBeforeTouchingAnything) {
    const std::string text = "a=1\nb=2\n";
    write_file(path("core/config.cfg"), text);
    write_file(path("script/config.cfg"), text);
    // Each request puts a valid change to core ahead of the faulty one to script. As core must
    // stay unchanged, the whole request has to be checked before the first write. A line break in
    // a value would otherwise add lines to the file: "1\n[g]" would begin a new group.
    const char *bad[] = {
        "{\"core\":{\"a\":\"x\"},\"script\":{\"a\":\"1\\n[g]\"}}",
        "{\"core\":{\"a\":\"x\"},\"script\":{\"a\":\"1\\rb=3\"}}",
        "{\"core\":{\"a\":\"x\"},\"script\":{\"a\":\"1\\u0000b\"}}",
        "{\"core\":{\"a\":\"x\"},\"script\":{\"a\\u0000z\":\"5\"}}",
        "{\"core\":{\"a\":\"x\"},\"script\":{\"a\\nb\":\"5\"}}",
    };
    for (const char *params : bad) {
        SCOPED_TRACE(params);
        EXPECT_EQ(call("set_config", params), BAD);
    }
    for (const char *name : bad_names) {
        if (!strcmp(name, "null") || name[0] == '{' || name[0] == '[') continue;  // no member names
        // The entries of bad_names bring their own quotes, so they can be spliced in as member
        // names.
        std::string params = std::string("{\"core\":{\"a\":\"x\"},") + name + ":{\"a\":\"3\"}}";
        SCOPED_TRACE(params);
        EXPECT_EQ(call("set_config", params), BAD);
    }
    EXPECT_EQ(read_file(path("core/config.cfg")), text);
    EXPECT_EQ(read_file(path("script/config.cfg")), text);
    // The refusal also precedes the log line that announces a change.
    EXPECT_FALSE(logged("set config"));
    // A NUL inside a service name is not cut short to a valid one.
    EXPECT_EQ(call("set_config", "{\"core\\u0000x\":{\"a\":\"2\"}}"), BAD);
    EXPECT_EQ(read_file(path("core/config.cfg")), text);
}

TEST_F(KsConfig, SetConfigAnswersAFailedSave) {
    write_file(path("core/config.cfg"), "a=1\n");
    write_file(path("script/config.cfg"), "a=1\n");
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // The new text "a=22\n" has five bytes, so a limit of three makes the write fail. Only the
    // soft limit is lowered, which lets the old value be restored without privileges.
    small.rlim_cur = 3;
    // By default SIGXFSZ ends the process; ignored, the write returns EFBIG instead.
    sighandler_t prev = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string got = call("set_config", "{\"core\":{\"a\":\"22\"},\"script\":{\"a\":\"3\"}}");
    // Restored before any check, so that the test's own output to a file is not cut off by the
    // limit.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(got, E(EFBIG, strerror(EFBIG)));
    EXPECT_EQ(read_file(path("core/config.cfg")), "a=1\n");
    EXPECT_EQ(read_file(path("script/config.cfg")), "a=1\n");  // not reached after the failure
    EXPECT_TRUE(logged("config for core not saved"));
    for (auto &e : fs::directory_iterator(path("core")))
        EXPECT_EQ(e.path().filename(), "config.cfg");  // no temporary or lock file left
}

// ---- reset_to_def, log_files, delete_logs --------------------------------------------------

TEST_F(KsConfig, BadNamesAreRefusedByThePathMethods) {
    write_file(path("core/config.cfg"), "a=1");
    write_file(path("core/logs/x.txt"), "x");
    // The name is the whole params value here, not a member name, so null, {} and ["a"] can be
    // tried as well, which the set_config test has to skip.
    for (const char *method : {"reset_to_def", "log_files", "delete_logs"}) {
        for (const char *name : bad_names) {
            SCOPED_TRACE(std::string(method) + " " + name);
            EXPECT_EQ(call(method, name), BAD);
        }
        // Missing params are refused like a bad name.
        EXPECT_EQ(call(method), BAD);
    }
    EXPECT_TRUE(fs::exists(path("core/config.cfg")));
    EXPECT_TRUE(fs::exists(path("core/logs/x.txt")));
    // Percent forms are names like any other: nothing is decoded.
    EXPECT_EQ(call("log_files", "\"%2e%2e\""), R("[]"));
}

TEST_F(KsConfig, ResetToDefRemovesTheConfiguration) {
    write_file(path("core/config.cfg"), "a=1");
    write_file(path("core/config.default"), "a=0");
    EXPECT_EQ(call("reset_to_def", "\"core\""), R("true"));
    EXPECT_FALSE(fs::exists(path("core/config.cfg")));
    EXPECT_TRUE(fs::exists(path("core/config.default")));
    EXPECT_EQ(call("reset_to_def", "\"core\""), R("true"));  // nothing left to remove
    // A service without a directory counts as already reset, whereas delete_logs answers ENOENT
    // for it.
    EXPECT_EQ(call("reset_to_def", "\"nodir\""), R("true"));
}

TEST_F(KsConfig, LogFilesAreListedByName) {
    // The later date is written first, so that the sorted answer cannot come from the order of
    // creation.
    write_file(path("core/logs/core_2025_02_01_10_00_00.txt"), "12345");
    write_file(path("core/logs/core_2024_12_31_23_59_59.txt"), "");
    write_file(path("core/logs/a\"b\\c\x01.txt"), "xy");
    // Hidden files and subdirectories, including what they hold, stay out of the list.
    write_file(path("core/logs/.hidden"), "x");
    write_file(path("core/logs/sub/inner.txt"), "x");
    // A link is listed with the size of its target, five bytes, not the length of the path it
    // stores.
    fs::create_symlink(path("core/logs/core_2025_02_01_10_00_00.txt"), path("core/logs/link.txt"));
    std::string got = call("log_files", "\"core\"");
    EXPECT_EQ(got,
              R("[{\"name\":\"a\\\"b\\\\c\\u0001.txt\",\"size\":2},"
                "{\"name\":\"core_2024_12_31_23_59_59.txt\",\"size\":0},"
                "{\"name\":\"core_2025_02_01_10_00_00.txt\",\"size\":5},"
                "{\"name\":\"link.txt\",\"size\":5}]"));
    EXPECT_TRUE(valid_json(got));
    EXPECT_EQ(call("log_files", "\"nologs\""), R("[]"));
}

TEST_F(KsConfig, DeleteLogsEmptiesTheDirectory) {
    write_file(path("outside.txt"), "keep");
    write_file(path("core/logs/a.txt"), "a");
    // Hidden files and whole subdirectories are deleted too, although log_files does not show
    // them.
    write_file(path("core/logs/.b"), "b");
    write_file(path("core/logs/sub/c.txt"), "c");
    fs::create_symlink(path("outside.txt"), path("core/logs/link"));
    // This link leads back to the service's own directory, so following it would reach files
    // outside logs.
    fs::create_directory_symlink(path("core"), path("core/logs/dirlink"));
    EXPECT_EQ(call("delete_logs", "\"core\""), R("true"));
    EXPECT_TRUE(fs::is_directory(path("core/logs")));
    EXPECT_TRUE(fs::is_empty(path("core/logs")));
    EXPECT_EQ(read_file(path("outside.txt")), "keep");  // links are removed, not followed
    // The emptied directory is still there, so a second call succeeds; only a missing one is an
    // error.
    EXPECT_EQ(call("delete_logs", "\"core\""), R("true"));
    EXPECT_EQ(call("delete_logs", "\"nologs\""), E(ENOENT, strerror(ENOENT)));
}

// ---- error_list ----------------------------------------------------------------------------

TEST_F(KsConfig, ErrorListOfOneService) {
    write_file(path("core/errors.json"),
               "[{\"name\":\"NS_ERROR_OVERFLOW\",\"code\":2300},"
               "{\"name\":\"A\\\"B\\\\\",\"code\":\"2301\",\"desc\":{\"en\":\"x\\ty\",\"ru\":\"y\"}},"
               "{\"name\":\"NOCODE\"},{\"code\":2302,\"desc\":\"plain \\\"text\\\"\"},"
               "{\"name\":\"WORD\",\"code\":\"abc\\u0001\",\"desc\":\"{not json\"},"
               "{\"name\":\"ARR\",\"code\":2303,\"desc\":[1,2]},"
               "{\"name\":\"LATER\",\"code\":2300,\"desc\":\"taken\"},"
               "{\"name\":\"NUL\",\"code\":null},7,\"x\"]");
    std::string got = call("error_list");
    EXPECT_EQ(got,
              R("[{\"name\":\"NS_ERROR_OVERFLOW\",\"code\":2300,\"desc\":\"taken\"},"
                "{\"name\":\"A\\\"B\\\\\",\"code\":2301,\"desc\":{\"en\":\"x\\ty\",\"ru\":\"y\"}},"
                "{\"name\":null,\"code\":2302,\"desc\":\"plain \\\"text\\\"\"},"
                "{\"name\":\"WORD\",\"code\":\"abc\\u0001\",\"desc\":\"{not json\"},"
                "{\"name\":\"ARR\",\"code\":2303,\"desc\":\"[1,2]\"}]"));
    EXPECT_TRUE(valid_json(got));
}

TEST_F(KsConfig, ErrorListMergesServicesFirstSeenFirst) {
    write_file(path("a/errors.json"), "[{\"name\":\"FROM_A\",\"code\":3000},{\"name\":\"ONLY_A\",\"code\":3001}]");
    write_file(path("b/errors.json"),
               "[{\"name\":\"FROM_B\",\"code\":\"3000\",\"desc\":\"from b\"},"
               "{\"name\":\"ONLY_B\",\"code\":3002,\"desc\":{\"k\":1}}]");
    // An object at the top, broken JSON and an empty file each contribute nothing and do not spoil
    // the answer for the other services.
    write_file(path("c/errors.json"), "{\"name\":\"OBJECT\",\"code\":3003}");
    write_file(path("d/errors.json"), "[{\"name\":\"BROKEN\",\"code\":30");
    write_file(path("e/errors.json"), "");
    write_file(path(".h/errors.json"), "[{\"name\":\"HIDDEN\",\"code\":3004}]");
    write_file(path("file"), "[{\"name\":\"FILE\",\"code\":3005}]");
    // A linked directory is read like a real one. It repeats the codes of "a", which must not
    // yield duplicates.
    fs::create_directory_symlink(path("a"), path("alink"));
    // Entries in directory order: the first service holding a code gives its name; a
    // description missing there comes from a later one.
    std::map<std::string, std::vector<std::string>> per = {
        {"a", {"3000:FROM_A", "3001:ONLY_A"}},
        {"b", {"3000:FROM_B:\"from b\"", "3002:ONLY_B:{\"k\":1}"}},
        {"alink", {"3000:FROM_A", "3001:ONLY_A"}},
    };
    // Codes in the order they are first seen, kept apart because the maps sort by key.
    std::vector<std::string> order;
    std::map<std::string, std::string> name, desc;
    for (const std::string &svc : entries()) {
        // Services not listed in per get an empty list from operator[] and add nothing.
        for (const std::string &item : per[svc]) {
            std::string code = item.substr(0, 4);
            // The code takes four characters and a colon, so the name begins at 5 and the search
            // for the second colon starts there. For 3000:FROM_B:"from b" it is found at 11,
            // giving a name of six characters and the rest as the description; later colons, as in
            // {"k":1}, stay in it.
            size_t c2 = item.find(':', 5);
            std::string n = item.substr(5, c2 == std::string::npos ? std::string::npos : c2 - 5);
            std::string d = c2 == std::string::npos ? "" : item.substr(c2 + 1);
            if (!name.count(code)) {
                order.push_back(code);
                name[code] = n;
            }
            // Filled separately from the name: if "a" comes before "b", code 3000 is named FROM_A
            // but described "from b".
            if (desc[code].empty()) desc[code] = d;
        }
    }
    std::string want = "[";
    for (const std::string &code : order) {
        if (want.size() > 1) want += ",";
        want += "{\"name\":\"" + name[code] + "\",\"code\":" + code;
        if (!desc[code].empty()) want += ",\"desc\":" + desc[code];
        want += "}";
    }
    want += "]";
    EXPECT_EQ(call("error_list"), R(want));

    free(services_dir);
    // With no services directory set, the answer is an empty list, not an error.
    services_dir = nullptr;
    EXPECT_EQ(call("error_list"), R("[]"));
}

}  // namespace
