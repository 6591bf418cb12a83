// The script, build and template file methods of the setup service, in process: the handlers are
// compiled into this test and called through the RPC layer on a peer made here. The program's
// directory is a temporary tree (svc/keystead, with the data directory two levels up in
// data/); every text the layer sends, answers and the "update" request to the script link, is
// caught by ns_rpc_on_send.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../../src/backend/keystead/ks_config.cpp"
#include "rpc_answers.h"
#include "strict_json.h"
#include "testfs.h"
#include "../../src/backend/keystead/ks_files.cpp"

// What the program defines elsewhere and the handlers use.
char *services_dir = nullptr;
service_entry *script = nullptr;
bool is_plain_name(const char *name) {
    return name && *name && !strchr(name, '/') && !strstr(name, "..") && strcmp(name, ".") != 0;
}

namespace fs = std::filesystem;

namespace {

struct Sent {
    ns_rpc *rpc;
    std::string text;
};
std::vector<Sent> sent;

// What happened to the disk and the wire, in order: a directory sync (with whether the watched
// name was there at that moment) or a text sent.
struct Step {
    std::string synced_dir;  // empty for a text sent
    bool watched_there;
};
std::vector<Step> steps;
std::string watched;  // the name a method makes or removes
void on_sync_dir(const char *dir) {
    struct stat st;
    steps.push_back({dir, lstat(watched.c_str(), &st) == 0});
}
void on_send(ns_rpc *rpc, const char *text, size_t len) {
    sent.push_back({rpc, std::string(text, len)});
    steps.push_back({"", false});
}

const std::string EXISTS = E(3052, "KEYSTEAD_ERROR_FILE_EXISTS");
const std::string MISSING = E(3053, "KEYSTEAD_ERROR_FILE_NOT_FOUND");
const std::string UPDATE = "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"update\"}";

// The names that must never reach the file system, as JSON texts of a request value.
const char *const bad_names[] = {
    "\"\"",     "\".\"",     "\"..\"",        "\"a/b\"", "\"a..b\"", "\"../x\"", "\"/abs\"",
    "\"x/..\"", "\"..%2f\"", "\"a\\u0000b\"", "null",    "{}",       "[\"a\"]",
};

// Directory names of the tree below the root.
std::multiset<std::string> tree(const std::string &root) {
    std::multiset<std::string> out;
    for (auto &e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
}

class KsFiles : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string root, exe_dir, scripts, templates;
    ns_rpc peer{};  // the caller
    ns_rpc link{};  // the script service's link
    service_entry script_entry{};
    std::string saved_exe_path;

    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        root = tmp.path;
        exe_dir = root + "/svc/keystead";
        scripts = root + "/data/scripts";
        templates = exe_dir + "/templates";
        fs::create_directories(exe_dir);
        // Paths beside the executable resolve against the tree's program directory.
        saved_exe_path = file_here_exe_path;
        snprintf(file_here_exe_path, sizeof file_here_exe_path, "%s", exe_dir.c_str());
        ERR_REG_NAME(KEYSTEAD_ERROR_FILE_EXISTS);
        ERR_REG_NAME(KEYSTEAD_ERROR_FILE_NOT_FOUND);
        sent.clear();
        ns_rpc_init();
        ns_rpc_on_send = on_send;
        peer.id = 7;
        peer.flags = NS_RPC_FLAG_CLIENT | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
        link.id = 9;
        link.flags = NS_RPC_FLAG_SERVER | NS_RPC_FLAG_CONNECTED | NS_RPC_FLAG_UNIX;
        script_entry.rpc = &link;
        script = &script_entry;
        struct {
            const char *name;
            ns_rpc_handler h;
        } methods[] = {
            {"save_build", api_save_build},
            {"read_build", api_read_build},
            {"script_list", api_script_list},
            {"delete_script", api_delete_script},
            {"create_script", api_create_script},
            {"read_script", api_read_script},
            {"save_script", api_save_script},
            {"build_template_list", api_build_template_list},
            {"read_build_template", api_read_build_template},
            {"script_template_list", api_script_template_list},
            {"read_script_template", api_read_script_template},
            {"reset_to_def", api_reset_to_def},
            {"delete_logs", api_delete_logs},
        };
        for (auto &m : methods) ns_rpc_api_request(m.name, m.h, nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        ns_rpc_clear_queue(&peer, 1);
        ns_rpc_clear_queue(&link, 1);
        ns_rpc_on_send = nullptr;
        ns_rpc_free();
        script = nullptr;
        snprintf(file_here_exe_path, sizeof file_here_exe_path, "%s", saved_exe_path.c_str());
    }

    // One request with raw params text (empty: none). The answer to it; texts sent to the
    // script link are kept in to_script.
    std::vector<std::string> to_script;
    std::string call(const std::string &method, const std::string &params = "") {
        sent.clear();
        to_script.clear();
        std::string text = "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"" + method + "\"";
        if (!params.empty()) text += ",\"params\":" + params;
        text += "}";
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        ns_rpc_process(&peer, buf.data(), (int32_t)text.size());
        std::string answer;
        int answers = 0;
        for (const Sent &s : sent) {
            if (s.rpc == &link) {
                to_script.push_back(s.text);
            } else {
                answer = s.text;
                answers++;
            }
        }
        EXPECT_EQ(answers, 1) << text;
        ns_rpc_clear_queue(&link, 1);
        return answer;
    }
    std::string file_param(const std::string &name_json) { return "{\"file\":" + name_json + "}"; }
    std::string save(const char *curfile, const char *newfile, const char *script_json) {
        std::string p = "{";
        auto add = [&](const char *k, const char *v) {
            if (!v) return;
            if (p.size() > 1) p += ",";
            p += std::string("\"") + k + "\":" + v;
        };
        add("curfile", curfile);
        add("newfile", newfile);
        add("script", script_json);
        return call("save_script", p + "}");
    }
};

// ---- lists ---------------------------------------------------------------------------------

TEST_F(KsFiles, ListsHoldRegularFilesWithoutHiddenOnes) {
    struct {
        const char *method;
        std::string dir;
    } lists[] = {
        {"script_list", scripts},
        {"build_template_list", templates + "/builds"},
        {"script_template_list", templates + "/scripts"},
    };
    for (auto &l : lists) {
        SCOPED_TRACE(l.method);
        EXPECT_EQ(call(l.method), R("[]"));  // no directory yet
        write_file(l.dir + "/a.js", "a");
        write_file(l.dir + "/.hidden.js", "h");
        write_file(l.dir + "/sub/inner.js", "i");
        write_file(l.dir + "/q\"b\\\x01\xff.js", "q");
        fs::create_symlink(l.dir + "/a.js", l.dir + "/link.js");
        fs::create_symlink(l.dir + "/nowhere", l.dir + "/dangling.js");
        // Directory order, as the directory gives it.
        std::string want = "[";
        if (DIR *d = opendir(l.dir.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                std::string quoted;
                if (n == "a.js" || n == "link.js") quoted = "\"" + n + "\"";
                else if (n[0] == 'q') quoted = "\"q\\\"b\\\\\\u0001\xEF\xBF\xBD.js\"";
                else continue;
                if (want.size() > 1) want += ",";
                want += quoted;
            }
            closedir(d);
        }
        want += "]";
        EXPECT_EQ(call(l.method), R(want));
    }
}

// ---- read, delete, create ------------------------------------------------------------------

TEST_F(KsFiles, BadNamesTouchNothing) {
    write_file(scripts + "/a.js", "a");
    write_file(root + "/data/x", "x");
    write_file(templates + "/scripts/default.js", "tmpl");
    auto before = tree(root);
    for (const char *name : bad_names) {
        SCOPED_TRACE(name);
        for (const char *m : {"read_script", "delete_script", "create_script"})
            EXPECT_EQ(call(m, file_param(name)), BAD) << m;
        for (const char *m : {"read_build_template", "read_script_template"}) EXPECT_EQ(call(m, name), BAD) << m;
        EXPECT_EQ(save(nullptr, name, "\"s\""), BAD);
        EXPECT_EQ(save(name, "\"b.js\"", "\"s\""), name == std::string("null") ? R("true") : BAD);
        fs::remove(scripts + "/b.js");
    }
    for (const char *m : {"read_script", "delete_script", "create_script"}) {
        EXPECT_EQ(call(m), BAD);
        EXPECT_EQ(call(m, "{}"), BAD);
        EXPECT_EQ(call(m, "\"a.js\""), BAD);  // the name is the member "file"
    }
    EXPECT_EQ(tree(root), before);
    // Percent forms are not decoded: a literal name that does not exist.
    EXPECT_EQ(call("read_script", file_param("\"%2e%2e\"")), MISSING);
    EXPECT_EQ(call("read_script", file_param("\"%2e%2e%2fx\"")), MISSING);
}

TEST_F(KsFiles, ReadScriptGivesTheWholeFileEscaped) {
    write_file(scripts + "/a.js", std::string("let s = \"x\\y\";\n\t\x01") + std::string(1, '\0') + "end");
    write_file(scripts + "/empty.js", "");
    EXPECT_EQ(call("read_script", file_param("\"a.js\"")), R("\"let s = \\\"x\\\\y\\\";\\n\\t\\u0001\\u0000end\""));
    EXPECT_EQ(call("read_script", file_param("\"empty.js\"")), R("null"));
    // Bytes that begin no valid UTF-8 sequence (CP1251, a cut "€") become U+FFFD.
    write_file(scripts + "/cp1251.js", "\xCF\xF0 \xC3\xBC \xE2\x82");
    EXPECT_EQ(call("read_script", file_param("\"cp1251.js\"")),
              R("\"\xEF\xBF\xBD\xEF\xBF\xBD \xC3\xBC \xEF\xBF\xBD\xEF\xBF\xBD\""));
    EXPECT_EQ(call("read_script", file_param("\"b.js\"")), MISSING);
    // No trimming here: " a.js " is another, missing file.
    EXPECT_EQ(call("read_script", file_param("\" a.js \"")), MISSING);
}

TEST_F(KsFiles, DeleteScript) {
    write_file(scripts + "/a.js", "a");
    write_file(scripts + "/dir/inner.js", "i");
    EXPECT_EQ(call("delete_script", file_param("\"a.js\"")), R("true"));
    EXPECT_FALSE(fs::exists(scripts + "/a.js"));
    EXPECT_EQ(call("delete_script", file_param("\"a.js\"")), MISSING);
    EXPECT_EQ(call("delete_script", file_param("\"dir\"")), R("true"));
    EXPECT_FALSE(fs::exists(scripts + "/dir"));
    EXPECT_TRUE(fs::is_directory(scripts));
}

TEST_F(KsFiles, CreateScriptCopiesTheDefaultTemplate) {
    // Without the template the copy fails with the system's error.
    EXPECT_EQ(call("create_script", file_param("\"a.js\"")), E(ENOENT, strerror(ENOENT)));
    EXPECT_FALSE(fs::exists(scripts + "/a.js"));
    struct stat st;
    ASSERT_EQ(stat(scripts.c_str(), &st), 0);  // the missing directories were made
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(stat((root + "/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    write_file(templates + "/scripts/default.js", "// new script\n");
    EXPECT_EQ(call("create_script", file_param("\"a.js\"")), R("true"));
    EXPECT_EQ(read_file(scripts + "/a.js"), "// new script\n");
    ASSERT_EQ(stat((scripts + "/a.js").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write_file(scripts + "/a.js", "edited");
    EXPECT_EQ(call("create_script", file_param("\"a.js\"")), EXISTS);
    EXPECT_EQ(read_file(scripts + "/a.js"), "edited");
    EXPECT_TRUE(to_script.empty());
}

// ---- save_script ---------------------------------------------------------------------------

TEST_F(KsFiles, SaveScriptWritesRenamesAndTellsTheScriptService) {
    fs::create_directories(scripts);
    // A new script.
    EXPECT_EQ(save(nullptr, "\"a.js\"", "\"one \\\"1\\\"\""), R("true"));
    EXPECT_EQ(read_file(scripts + "/a.js"), "one \"1\"");
    EXPECT_EQ(to_script, std::vector<std::string>{UPDATE});
    // Without curfile to a name that exists: 3052, nothing written or sent.
    EXPECT_EQ(save(nullptr, "\"a.js\"", "\"two\""), EXISTS);
    EXPECT_EQ(read_file(scripts + "/a.js"), "one \"1\"");
    EXPECT_TRUE(to_script.empty());
    // curfile equal to newfile overwrites; names are trimmed.
    EXPECT_EQ(save("\" a.js\"", "\"a.js \"", "\"two\""), R("true"));
    EXPECT_EQ(read_file(scripts + "/a.js"), "two");
    EXPECT_EQ(to_script.size(), 1u);
    // A move onto an existing name keeps both files.
    write_file(scripts + "/b.js", "bee");
    EXPECT_EQ(save("\"a.js\"", "\"b.js\"", "\"three\""), EXISTS);
    EXPECT_EQ(read_file(scripts + "/a.js"), "two");
    EXPECT_EQ(read_file(scripts + "/b.js"), "bee");
    // A move to a free name writes the new file and removes the old one.
    EXPECT_EQ(save("\"a.js\"", "\"\\tc.js\\n\"", "\"three\""), R("true"));
    EXPECT_FALSE(fs::exists(scripts + "/a.js"));
    EXPECT_EQ(read_file(scripts + "/c.js"), "three");
    EXPECT_EQ(to_script.size(), 1u);
    // Text with NUL bytes and an empty text are kept as given; a non-string script is its JSON.
    EXPECT_EQ(save("\"c.js\"", "\"c.js\"", "\"x\\u0000y\""), R("true"));
    EXPECT_EQ(read_file(scripts + "/c.js"), std::string("x\0y", 3));
    EXPECT_EQ(save("\"c.js\"", "\"c.js\"", "\"\""), R("true"));
    EXPECT_EQ(read_file(scripts + "/c.js"), "");
    EXPECT_EQ(save("\"c.js\"", "\"c.js\"", "{\"a\": [1, 2]}"), R("true"));
    EXPECT_EQ(read_file(scripts + "/c.js"), "{\"a\":[1,2]}");
    // Missing pieces.
    EXPECT_EQ(save("\"c.js\"", "\"c.js\"", nullptr), BAD);
    EXPECT_EQ(save("\"c.js\"", "\"c.js\"", "null"), BAD);
    EXPECT_EQ(save("\"c.js\"", nullptr, "\"s\""), BAD);
    EXPECT_EQ(save("\"c.js\"", "\"  \"", "\"s\""), BAD);
    EXPECT_EQ(save("\"\"", "\"d.js\"", "\"s\""), BAD);
    EXPECT_EQ(call("save_script", "\"text\""), BAD);
    EXPECT_FALSE(fs::exists(scripts + "/d.js"));
    // Without a script link the file is still written.
    script = nullptr;
    EXPECT_EQ(save(nullptr, "\"e.js\"", "\"e\""), R("true"));
    EXPECT_TRUE(to_script.empty());
}

TEST_F(KsFiles, SaveScriptNeverLosesAScript) {
    const std::string old_text(100, 'o');
    write_file(scripts + "/a.js", old_text);
    write_file(scripts + "/keep.js", old_text);
    const std::string big = "\"" + std::string(5000, 'n') + "\"";
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 1000;
    sighandler_t prev = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string moved = save("\"a.js\"", "\"b.js\"", big.c_str());
    std::string overwritten = save("\"keep.js\"", "\"keep.js\"", big.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(moved, E(EFBIG, strerror(EFBIG)));
    EXPECT_EQ(overwritten, E(EFBIG, strerror(EFBIG)));
    EXPECT_TRUE(to_script.empty());
    EXPECT_EQ(read_file(scripts + "/a.js"), old_text);
    EXPECT_EQ(read_file(scripts + "/keep.js"), old_text);
    EXPECT_EQ(tree(scripts), (std::multiset<std::string>{"a.js", "keep.js"}));  // no partial file
    // Without a scripts directory the write fails and nothing is made.
    fs::remove_all(scripts);
    EXPECT_EQ(save(nullptr, "\"a.js\"", "\"x\""), E(ENOENT, strerror(ENOENT)));
    EXPECT_FALSE(fs::exists(scripts));
}

// ---- durability of removals ----------------------------------------------------------------

// Every method that makes, removes or renames a name syncs that name's directory after the change
// and before it answers: else a power cut after the answer can bring the old name back, or take
// the new one.
TEST_F(KsFiles, NamesAreSyncedBeforeTheAnswer) {
    const std::string svc = root + "/svc";
    const std::string builder = root + "/data/builder";
    struct Case {
        const char *method, *params;
        std::vector<std::pair<std::string, std::string>> files;  // made before the call
        std::string name;                                        // made or removed
        bool made;
    };
    const Case cases[] = {
        {"save_script",
         R"({"curfile":"a.js","newfile":"b.js","script":"b"})",
         {{scripts + "/a.js", "a"}},
         scripts + "/a.js",
         false},
        {"save_script", R"({"newfile":"c.js","script":"c"})", {}, scripts + "/c.js", true},
        {"create_script",
         R"({"file":"d.js"})",
         {{templates + "/scripts/default.js", "// new\n"}},
         scripts + "/d.js",
         true},
        {"delete_script", R"({"file":"a.js"})", {{scripts + "/a.js", "a"}}, scripts + "/a.js", false},
        {"delete_script", R"({"file":"dir"})", {{scripts + "/dir/inner.js", "i"}}, scripts + "/dir", false},
        {"save_build", R"({"b":2})", {{builder + "/build.json", "{\"b\":1}"}}, builder + "/build.json.old", false},
        {"reset_to_def", R"("keystead")", {{exe_dir + "/config.cfg", "a=1\n"}}, exe_dir + "/config.cfg", false},
        {"delete_logs", R"("keystead")", {{exe_dir + "/logs/1.log", "l"}}, exe_dir + "/logs/1.log", false},
    };
    services_dir = strdup(svc.c_str());
    file_on_sync_dir = on_sync_dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        for (const auto &f : c.files) write_file(f.first, f.second);
        watched = c.name;
        steps.clear();
        EXPECT_EQ(call(c.method, c.params), R("true"));
        EXPECT_EQ(fs::exists(c.name), c.made);
        const std::string dir = fs::path(c.name).parent_path();
        bool synced = false;
        for (const Step &st : steps) {
            if (st.synced_dir.empty()) break;  // the answer
            std::error_code ec;
            if (st.watched_there == c.made && fs::equivalent(st.synced_dir, dir, ec)) synced = true;
        }
        EXPECT_TRUE(synced) << dir << " is not synced between the change and the answer";
    }
    file_on_sync_dir = nullptr;
    free(services_dir);
    services_dir = nullptr;
}

// ---- templates and the build file ----------------------------------------------------------

TEST_F(KsFiles, ReadTemplates) {
    write_file(templates + "/builds/b.json", "{\"b\":1}");
    write_file(templates + "/scripts/s.js", "s\n");
    write_file(templates + "/scripts/empty.js", "");
    EXPECT_EQ(call("read_build_template", "\"b.json\""), R("\"{\\\"b\\\":1}\""));
    EXPECT_EQ(call("read_script_template", "\"s.js\""), R("\"s\\n\""));
    EXPECT_EQ(call("read_script_template", "\"empty.js\""), R("null"));
    EXPECT_EQ(call("read_script_template", "\"b.json\""), R("null"));
    EXPECT_EQ(call("read_build_template", "\"s.js\""), R("null"));
}

TEST_F(KsFiles, SaveAndReadBuild) {
    const std::string build = root + "/data/builder/build.json";
    EXPECT_EQ(call("read_build"), R("null"));
    // The params' text as it came, the client's layout kept, as strict JSON: every string
    // written escaped anew, every name quoted; a string's content; a primitive's text.
    struct Case {
        const char *params, *stored;
    };
    const Case cases[] = {
        {R"({"steps": [1, "a\"b"], "x": null})", R"({"steps": [1, "a\"b"], "x": null})"},
        {"[ \"x\\ny\" , {\"k\" :\"\\u00e9\\t\"},\n \"\\\\\"]", "[ \"x\\ny\" , {\"k\" :\"\xC3\xA9\\t\"},\n \"\\\\\"]"},
        {R"({"a":["\""],"b":{"c":"\u0000"}, "d" : "plain"})", R"({"a":["\""],"b":{"c":"\u0000"}, "d" : "plain"})"},
        {"{\"a\":\"x\ty\"}", "{\"a\":\"x\\ty\"}"},       // a raw tab
        {"{a:1,\"b\":\"c\"}", "{\"a\":1,\"b\":\"c\"}"},  // an unquoted name
        {"[1, 2,]", "[1,2]"},                            // a comma too many: compact
        {"\"plain text\"", "plain text"},
        {"[]", "[]"},
        {"12", "12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(call("save_build", c.params), R("true"));
        EXPECT_EQ(read_file(build), c.stored);
        if (c.params[0] != '"') {
            EXPECT_TRUE(strict_json(read_file(build)));
        }
    }
    // A value that JSON cannot hold is refused; the build stays.
    EXPECT_EQ(call("save_build", "{\"a\": tru}"), BAD);
    EXPECT_EQ(read_file(build), "12");
    // A member read before the handler cuts the text in place: the value is stored whole,
    // compact.
    ns_rpc_on_api_request = [](ns_rpc_req *req) { json_param_str(req->params, "x"); };
    EXPECT_EQ(call("save_build", R"({"x": 1, "y": "a\nb"})"), R("true"));
    ns_rpc_on_api_request = nullptr;
    EXPECT_EQ(read_file(build), R"({"x":1,"y":"a\nb"})");
    struct stat st;
    ASSERT_EQ(stat((root + "/data/builder").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // A saved object comes back as a string holding its text.
    EXPECT_EQ(call("save_build", "{\"a\": [1, \"b\"]}"), R("true"));
    EXPECT_EQ(call("read_build"), R("\"{\\\"a\\\": [1, \\\"b\\\"]}\""));
    EXPECT_EQ(call("save_build", "12"), R("true"));
    EXPECT_EQ(tree(root + "/data/builder"), (std::multiset<std::string>{"build.json"}));
    // Without params nothing is written.
    EXPECT_EQ(call("save_build"), BAD);
    EXPECT_EQ(read_file(build), "12");
    // A failed write keeps the old build.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 10;
    sighandler_t prev = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string got = call("save_build", "\"a longer build text\"");
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(got, E(EFBIG, strerror(EFBIG)));
    EXPECT_EQ(read_file(build), "12");
}

}  // namespace
