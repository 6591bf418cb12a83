// The configuration, log, error-list, script, build and template methods of the setup service as
// a process: a temporary gateway tree with the services below svc/ (the program in
// svc/keystead, so the data directory two levels up is data/ inside the tree), called over the
// service's unix socket with a plain BNRY client. Answers are compared byte for byte and the
// files checked on disk.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>

#include "gwtree.h"
#include "tls_peer.h"

#ifndef BACKEND_BINARY_DIR
#define BACKEND_BINARY_DIR "."
#endif

namespace {

const std::string ks_binary = BACKEND_BINARY_DIR "/keystead";

// Each test gets a tree, a service process and a connection of its own, so the files one test
// changes are not seen by the other. ks stays null until the start is reached, which tells
// TearDown whether there is a process to stop.
class KsFilesProcess : public ::testing::Test {
  protected:
    GwTree t;
    GwProc *ks = nullptr;
    GwClient c;
    int next = 0;
    std::string svc, data;

    // The files come first and the start last, so the service finds its configuration, links,
    // templates and sibling in place from its first moment.
    void SetUp() override {
        ASSERT_FALSE(t.root.empty());
        ASSERT_EQ(access(ks_binary.c_str(), X_OK), 0) << ks_binary;
        svc = t.root + "/svc";
        data = t.root + "/data";
        ASSERT_EQ(mkdir(svc.c_str(), 0750), 0);
        ASSERT_EQ(mkdir(data.c_str(), 0750), 0);
        std::string kd = t.add_service("svc/keystead", ks_binary);
        // Every sibling the service needs is listed; none runs (links stay down).
        std::string links = "[";
        for (const char *r : {"supervisor", "scrollery", "builder", "script", "fieldmux", "core"}) {
            // links holds only the opening bracket before the first entry, so a size of 1 means
            // that no comma is due yet.
            if (links.size() > 1) links += ",";
            links += std::string("{\"name\":\"") + r + "\",\"unix_socket\":\"" + r + ".us\",\"timeout\":1000}";
        }
        ASSERT_TRUE(gw_write(kd + "/services.json", links + "]"));
        ASSERT_TRUE(gw_write(kd + "/config.cfg", "logger_print=0\n"));
        ASSERT_EQ(mkdir((kd + "/templates").c_str(), 0750), 0);
        ASSERT_EQ(mkdir((kd + "/templates/scripts").c_str(), 0750), 0);
        ASSERT_EQ(mkdir((kd + "/templates/builds").c_str(), 0750), 0);
        // create_script is later called without naming a template, and the new script must then
        // hold exactly this text.
        ASSERT_TRUE(gw_write(kd + "/templates/scripts/default.js", "// default\n"));
        ASSERT_TRUE(gw_write(kd + "/templates/builds/plc.json", "{\"plc\":true}"));
        // A sibling with its files.
        ASSERT_EQ(mkdir((svc + "/core").c_str(), 0750), 0);
        ASSERT_EQ(mkdir((svc + "/core/logs").c_str(), 0750), 0);
        // The commented-out host line matters: get_config must leave it out, and set_config must
        // turn it into a live setting.
        ASSERT_TRUE(gw_write(svc + "/core/config.cfg", "name=core\nport=9000\n# host=a\n"));
        ASSERT_TRUE(gw_write(svc + "/core/config.shema", "[main]\nname=Name\nport=Port\n"));
        ASSERT_TRUE(
            gw_write(svc + "/core/errors.json", "[{\"name\":\"CORE_ERROR_X\",\"code\":3900,\"desc\":{\"en\":\"x\"}}]"));
        ASSERT_TRUE(gw_write(svc + "/core/logs/core_2025_01_01_00_00_00.txt", "line\r\n"));

        ASSERT_TRUE(test_pki_install(t.root + "/ssl"));  // where the service looks: it makes none
        ks = t.start("svc/keystead");
        ASSERT_NE(ks, nullptr);
        ASSERT_TRUE(c.connect_unix(t.root + "/kstd.us", 10000)) << gw_read(svc + "/keystead/stdout.txt");
    }
    // The exit status is checked after every test, so a service that answered correctly but did
    // not end with 0 still fails the test.
    void TearDown() override {
        c.close();
        if (ks) {
            EXPECT_TRUE(t.stop(ks, SIGTERM, 10000));
            EXPECT_EQ(GwTree::exit_code(ks), 0) << gw_read(svc + "/keystead/stdout.txt");
        }
    }

    // The answer to one call, with its id replaced by "1".
    std::string call(const std::string &method, const std::string &params = "") {
        // The ids run k0, k1, k2 and so on. The needle includes both quotes, so k1 cannot match
        // inside k10. An answer without the expected id is returned unchanged and then fails the
        // comparison with R or E.
        std::string id = "k" + std::to_string(next++);
        std::string a = c.call(id, gw_request(id, method, params), 10000);
        std::string needle = "\"id\":\"" + id + "\"";
        size_t at = a.find(needle);
        if (at != std::string::npos) a.replace(at, needle.size(), "\"id\":\"1\"");
        return a;
    }
    // r is inserted as raw JSON: a string result must bring its own quotes, while true, null and
    // lists are passed bare.
    static std::string R(const std::string &r) { return "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":" + r + "}"; }
    static std::string E(int code, const std::string &m) {
        return "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + m +
            "\"}}";
    }
};

// The steps build on each other: the settings are read, changed and finally removed by
// reset_to_def, so their order matters.
TEST_F(KsFilesProcess, ConfigurationLogsAndErrors) {
    const std::string BAD = E(2456, "NS_RPC_ERROR_PARAMS");
    // The section name of the schema becomes a nested object, and the port comes back as a string,
    // not a number.
    EXPECT_EQ(call("get_config", "{\"services\":[\"core\"]}"),
              R("{\"core\":{\"schema\":{\"main\":{\"name\":\"Name\",\"port\":\"Port\"}},"
                "\"data\":{\"name\":\"core\",\"port\":\"9000\"}}}"));
    // The service's own directory is listed too.
    EXPECT_NE(call("get_config", "{\"part\":\"x\"}").find("\"keystead\":{}"), std::string::npos);

    // Three cases in one call: port has a live line and is replaced, host has only a commented
    // line and is switched on in its place, and new has no line at all and is not added. The
    // answer is still true.
    EXPECT_EQ(call("set_config", "{\"core\":{\"port\":\"9001\",\"host\":\"b\",\"new\":\"1\"}}"), R("true"));
    EXPECT_EQ(gw_read(svc + "/core/config.cfg"), "name=core\nport=9001\nhost=b\n");
    // The JSON escape decodes to a real line break, which would put a line of its own, looking
    // like a section, into the file.
    EXPECT_EQ(call("set_config", "{\"core\":{\"port\":\"1\\n[x]\"}}"), BAD);
    EXPECT_EQ(call("set_config", "{\"..\":{\"port\":\"1\"}}"), BAD);
    // Both refused calls must have left the file as the accepted one wrote it.
    EXPECT_EQ(gw_read(svc + "/core/config.cfg"), "name=core\nport=9001\nhost=b\n");

    // The list is searched rather than compared whole, since only two entries matter here: one
    // from the sibling's errors.json and one of the service's own.
    std::string errors = call("error_list");
    EXPECT_NE(errors.find("{\"name\":\"CORE_ERROR_X\",\"code\":3900,\"desc\":{\"en\":\"x\"}}"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("{\"name\":\"KEYSTEAD_ERROR_FILE_EXISTS\",\"code\":3052}"), std::string::npos) << errors;

    // The size is in bytes: four letters plus carriage return and line feed make 6.
    EXPECT_EQ(call("log_files", "\"core\""), R("[{\"name\":\"core_2025_01_01_00_00_00.txt\",\"size\":6}]"));
    EXPECT_EQ(call("delete_logs", "\"core\""), R("true"));
    EXPECT_EQ(call("log_files", "\"core\""), R("[]"));
    // An empty list does not show whether the directory itself survived, so that is checked on
    // disk.
    EXPECT_TRUE(gw_exists(svc + "/core/logs"));
    EXPECT_EQ(call("reset_to_def", "\"core\""), R("true"));
    EXPECT_FALSE(gw_exists(svc + "/core/config.cfg"));
    // Three methods with four names each: the parent, a nested path, an empty name, and a path
    // that starts with a real service but resolves to svc itself.
    for (const char *m : {"log_files", "delete_logs", "reset_to_def"})
        for (const char *name : {"\"..\"", "\"a/b\"", "\"\"", "\"core/..\""})
            EXPECT_EQ(call(m, name), BAD) << m << name;
}

// One script is followed through its life: created as a.js, saved as b.js, then deleted.
TEST_F(KsFilesProcess, ScriptsTemplatesAndBuild) {
    const std::string scripts = data + "/scripts";
    // SetUp makes data but not data/scripts, so listing must cope with a directory that is not
    // there yet.
    EXPECT_EQ(call("script_list"), R("[]"));
    EXPECT_EQ(call("create_script", "{\"file\":\"a.js\"}"), R("true"));
    EXPECT_EQ(gw_read(scripts + "/a.js"), "// default\n");
    EXPECT_EQ(call("create_script", "{\"file\":\"a.js\"}"), E(3052, "KEYSTEAD_ERROR_FILE_EXISTS"));
    EXPECT_EQ(call("script_list"), R("[\"a.js\"]"));
    EXPECT_EQ(call("read_script", "{\"file\":\"a.js\"}"), R("\"// default\\n\""));
    // Saving under another name acts as a move: the new file gets the given text and the old one
    // is gone.
    EXPECT_EQ(call("save_script", "{\"curfile\":\"a.js\",\"newfile\":\"b.js\",\"script\":\"let b;\"}"), R("true"));
    EXPECT_FALSE(gw_exists(scripts + "/a.js"));
    EXPECT_EQ(gw_read(scripts + "/b.js"), "let b;");
    EXPECT_EQ(call("delete_script", "{\"file\":\"b.js\"}"), R("true"));
    EXPECT_EQ(call("read_script", "{\"file\":\"b.js\"}"), E(3053, "KEYSTEAD_ERROR_FILE_NOT_FOUND"));
    // There is no such file either, yet the answer is the parameter error and not 3053: a name
    // that leaves the directory is refused as a name.
    EXPECT_EQ(call("read_script", "{\"file\":\"../x\"}"), E(2456, "NS_RPC_ERROR_PARAMS"));
    EXPECT_EQ(call("delete_script", "{\"file\":\"..\"}"), E(2456, "NS_RPC_ERROR_PARAMS"));
    // Here the two dots would mean data, the parent of scripts; the directory must still be there
    // after the refused delete.
    EXPECT_TRUE(gw_exists(scripts));

    EXPECT_EQ(call("script_template_list"), R("[\"default.js\"]"));
    EXPECT_EQ(call("build_template_list"), R("[\"plc.json\"]"));
    EXPECT_EQ(call("read_build_template", "\"plc.json\""), R("\"{\\\"plc\\\":true}\""));
    // A missing template is answered with null, unlike a missing script, which is an error.
    EXPECT_EQ(call("read_script_template", "\"none.js\""), R("null"));
    EXPECT_EQ(call("read_script_template", "\"../keystead\""), E(2456, "NS_RPC_ERROR_PARAMS"));

    EXPECT_EQ(call("read_build"), R("null"));
    // The build is kept as the client wrote it.
    const std::string build = "{\"steps\": [1, 2],\n \"name\": \"a\\\"b\"}";
    // The build is the params value itself, not a member of it. Its uneven spaces and line break
    // would be lost if it were parsed and written out again, so the comparison on disk would
    // notice.
    EXPECT_EQ(call("save_build", build), R("true"));
    EXPECT_EQ(gw_read(data + "/builder/build.json"), build);
    // The answer is the file's text as one JSON string, so its quotes, backslash and line break
    // arrive escaped. The raw literal shows them as they are on the wire.
    EXPECT_EQ(call("read_build"), R(R"("{\"steps\": [1, 2],\n \"name\": \"a\\\"b\"}")"));
}

}  // namespace
