// Start-up of the cloud connection service as a process: the settings files it writes, the
// secret it keeps, the link URL it makes (or refuses), the stop when a required sibling is not
// listed, and the ends of a run (SIGTERM, kill -9).
#include <sys/wait.h>

#include "ns.h"
#include "test_connect.h"

namespace {

// The two settings files of a start in the tree, keys as given, each value as the file must hold
// it. The runtime's keys come first and last; "ssl_ciphers" and "ssl_protocols" are the network
// layer's built-in defaults.
std::string settings_text(const std::vector<std::pair<std::string, std::string>> &own) {
    std::string s = "enabled=1\ncpu_core=0\nhigh_priority=0\npoll_interval=100\nlisten_tcp_port=0\ntcp_port=11100\n"
                    "allowed_ip=127.0.0.1\nlisten_unix_socket=1\nunix_socket=connect.us\ninactivity_timeout=10000\n\n";
    s += std::string("ssl_ciphers=") + ns_param_ssl_ciphers + "\n";
    s += std::string("ssl_protocols=") + ns_param_ssl_protocols + "\n";
    s += "ssl_root_file=../../ssl/root.pem\n\n";
    for (const auto &kv : own) {
        if (kv.first.empty()) s += "\n";
        else if (kv.second == "<absent>") s += "# " + kv.first + "=<string>\n";
        else s += kv.first + "=" + kv.second + "\n";
    }
    s += "\nlogger_enabled=0\nlogger_print=1\nlogger_write=1\nlogger_dir=logs\nlogger_title=connect_log\n"
         "logger_maxline=256\nlogger_maxsize=100000\nlogger_maxfiles=5\n\n"
         "log_app=1\nlog_srv=1\nlog_api=1\nlog_rpc=0\nlog_ws=0\nlog_http=0\nlog_bnry=0\nlog_ns=0\nlog_data=0";
    return s;
}

std::vector<std::pair<std::string, std::string>> own_keys(const std::string &mac, const std::string &secret) {
    return {
        {"gateway_mac", mac},
        {"gateway_secret", secret},
        {"", ""},
        {"data_dir", "../../data"},
        {"reboot_script", "../../reboot"},
        {"", ""},
        {"server_host", "cloud.example.com"},
        {"server_port_ws", "443"},
        {"server_port_http", "443"},
        {"server_ssl_enabled", "1"},
        {"server_check_cert", "1"},
        {"server_timeout", "10000"},
        {"server_connect_ws", "0"},
        {"server_ws_url", "/gateway"},
        {"server_reboot_after_timeout", "0"},
        {"", ""},
        {"server_load_data", "0"},
        {"server_load_data_interval", "0"},
        {"server_data_url", "<absent>"},
        {"", ""},
        {"server_forward_port", "11300"},
        {"server_forward_ssl_enabled", "0"},
        {"server_forward_allowed_ip", "192.168.*.*,100.64.*.*,172.16.*.*,10.*.*.*"},
    };
}

std::string conf_value(const std::string &text, const std::string &key) {
    for (const std::string &l : gw_lines(text))
        if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "";
}

void set_value(std::vector<std::pair<std::string, std::string>> &keys, const std::string &key, const std::string &v) {
    for (auto &kv : keys)
        if (kv.first == key) kv.second = v;
}

// A secret as the service draws it: 12 characters of the unambiguous password alphabet.
bool is_drawn_secret(const std::string &s) {
    static const std::string alphabet = "23456789ABCDEFHKLMNPQRSTUVWXYZabcdefhikmnpqrstuvwxyz";
    if (s.size() != 12) return false;
    for (char ch : s)
        if (alphabet.find(ch) == std::string::npos) return false;
    return true;
}

// Starts the service, waits until it wrote "errors.json", stops it with SIGTERM.
bool run_once(CnTree &k) {
    unlink(k.path("errors.json").c_str());
    GwProc *p = k.t.start(CnTree::svc, k.opt.env);
    if (!p) return false;
    bool up = gw_wait_for([&] { return gw_exists(k.path("errors.json")); }, 10000);
    bool stopped = k.t.stop(p, SIGTERM, 10000);
    return up && stopped && GwTree::exit_code(p) == 0;
}

std::string hello_secret(CnTree &k) {
    GwClient u;
    if (!k.client(&u)) return "";
    return CnJson(cn_call(u, "h", "hello")).str("result/secret");
}

}  // namespace

TEST(CnStart, SettingsFilesByteForByte) {
    DefaultForwardPort lock;
    CnTree k;
    CnOptions o;
    o.server = false;
    k.prepare(o);
    unlink(k.path("config.cfg").c_str());
    ASSERT_TRUE(run_once(k));
    std::string def = gw_read(k.path("config.default"));
    std::string cur = gw_read(k.path("config.cfg"));
    std::string mac = conf_value(def, "gateway_mac");
    std::string secret = conf_value(def, "gateway_secret");
    ASSERT_EQ(mac.size(), 12u) << def;
    for (char ch : mac) EXPECT_TRUE(isdigit((unsigned char)ch) || (ch >= 'A' && ch <= 'F')) << mac;
    EXPECT_TRUE(is_drawn_secret(secret)) << secret;
    EXPECT_EQ(def, settings_text(own_keys(mac, secret)));
    // Nothing configured: the effective values are the defaults, the drawn secret included.
    EXPECT_EQ(cur, def);
    // The default directories exist, the data directory two levels up from the program.
    struct stat st;
    for (const std::string &d : {k.t.root + "/data", k.path("temp"), k.path("download")}) {
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0700, 0700u) << d;
    }

    // Values of "config.cfg" stay there; "config.default" keeps the defaults, the secret it holds
    // included (a default found in the defaults file wins over the program's).
    gw_write(k.path("config.cfg"),
             "gateway_secret=a\"b\nserver_host=127.0.0.1\nserver_timeout=70000\n"
             "server_ws_url=\nserver_data_url=/d/%mac%/%mac%.tgz\ndata_dir=" +
                 k.t.root + "/other\nserver_load_data_interval=99999999999\n");
    ASSERT_TRUE(run_once(k));
    std::string def2 = gw_read(k.path("config.default"));
    std::string secret2 = conf_value(def2, "gateway_secret");
    EXPECT_EQ(secret2, secret);
    EXPECT_EQ(def2, settings_text(own_keys(mac, secret2)));
    auto keys = own_keys(mac, "a\"b");
    set_value(keys, "server_host", "127.0.0.1");
    set_value(keys, "server_timeout", "70000");
    set_value(keys, "server_ws_url", "");
    set_value(keys, "server_data_url", "/d/%mac%/%mac%.tgz");
    set_value(keys, "data_dir", k.t.root + "/other");
    set_value(keys, "server_load_data_interval", "99999999999");
    EXPECT_EQ(gw_read(k.path("config.cfg")), settings_text(keys));
    EXPECT_EQ(stat((k.t.root + "/other").c_str(), &st), 0);
}

TEST(CnStart, SecretIsDrawnOnceAndKept) {
    DefaultForwardPort lock;
    CnTree k;
    CnOptions o;
    o.server = false;
    k.prepare(o);
    ASSERT_TRUE(k.start());
    std::string first = hello_secret(k);
    EXPECT_TRUE(is_drawn_secret(first)) << first;
    EXPECT_EQ(conf_value(gw_read(k.path("config.cfg")), "gateway_secret"), first);
    ASSERT_TRUE(k.t.stop(k.cn, SIGTERM, 10000));
    std::string drawn_default = conf_value(gw_read(k.path("config.default")), "gateway_secret");

    ASSERT_TRUE(k.start());
    EXPECT_EQ(hello_secret(k), first);
    ASSERT_TRUE(k.t.stop(k.cn, SIGTERM, 10000));
    drawn_default = conf_value(gw_read(k.path("config.default")), "gateway_secret");

    // Without "config.cfg" the secret the defaults file holds from the last start is used (no
    // log either: the service is asked until it answers).
    EXPECT_EQ(drawn_default, first);
    unlink(k.path("config.cfg").c_str());
    GwProc *p = k.t.start(CnTree::svc, k.opt.env);
    ASSERT_TRUE(p);
    std::string again;
    gw_wait_for(
        [&] {
            again = hello_secret(k);
            return !again.empty();
        },
        10000);
    EXPECT_EQ(again, drawn_default);
    ASSERT_TRUE(k.t.stop(p, SIGTERM, 10000));
}

TEST(CnStart, MissingSiblingStopsTheStart) {
    for (const std::string &missing : cn_roles) {
        SCOPED_TRACE(missing);
        CnTree k;
        CnOptions o;
        o.roles.clear();
        for (const std::string &r : cn_roles)
            if (r != missing) o.roles.push_back(r);
        // A periodic download would start at the first pass of the loop.
        o.extra_config = "server_load_data=1\nserver_load_data_interval=1\nserver_data_url=/p/x.tar\n";
        k.prepare(o);
        GwProc *p = k.t.start(CnTree::svc, o.env);
        ASSERT_TRUE(p);
        ASSERT_TRUE(k.t.wait(p, 10000));
        EXPECT_EQ(GwTree::exit_code(p), 1);
        std::string log = k.log();
        EXPECT_NE(log.find("no entry for the service " + missing + " in services.json"), std::string::npos) << log;
        EXPECT_NE(gw_read(k.path("stdout.txt")).find("\"" + missing + "\""), std::string::npos);
        // An orderly stop: the marker is gone, no hook but the free hook ran (no loop, no start,
        // so the link was never dialled and nothing downloaded).
        EXPECT_FALSE(gw_exists(k.path("running.tmp")));
        EXPECT_EQ(log.find("connecting server"), std::string::npos) << log;
        EXPECT_EQ(log.find("download data"), std::string::npos) << log;
        EXPECT_EQ(log.find("] start"), std::string::npos) << log;
        EXPECT_EQ(k.net.with([&] { return k.cloud->accepted; }), 0);
        EXPECT_NE(log.find("free"), std::string::npos);
    }
}

TEST(CnStart, ServerUrl) {
    struct Case {
        const char *name;
        std::string config;  // extra lines
        std::string logged;  // the URL in the log, <port> standing for the server's port
        bool dialled;
        std::string target;  // request target of the upgrade when dialled
    };
    const Case cases[] = {
        {"default path", "", "server: ws://127.0.0.1:<port>/gateway", true, "/gateway"},
        {"empty path", "server_ws_url=\n", "server: ws://127.0.0.1:<port>", true, "/"},
        {"path and query", "server_ws_url=/gw/x?mac=1\n", "server: ws://127.0.0.1:<port>/gw/x?mac=1", true,
         "/gw/x?mac=1"},
        {"localhost", "server_host=localhost\n", "server: ws://localhost:<port>/gateway", true, "/gateway"},
        {"path without slash", "server_ws_url=gateway\n", "server url cannot be used: ws://127.0.0.1:<port>gateway",
         false, ""},
        {"empty host", "server_host=\n", "server url cannot be used: ws://:<port>/gateway", false, ""},
        {"port beyond 16 bits", "server_port_ws=70000\n", "server url cannot be used: ws://127.0.0.1:70000/gateway",
         false, ""},
        {"negative port", "server_port_ws=-1\n", "server url cannot be used: ws://127.0.0.1:4294967295/gateway", false,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CnTree k;
        CnOptions o;
        o.extra_config = c.config;
        k.prepare(o);
        GwProc *p = k.t.start(CnTree::svc, o.env);
        ASSERT_TRUE(p);
        std::string port = std::to_string(k.cloud->port);
        std::string logged = c.logged;
        size_t at = logged.find("<port>");
        if (at != std::string::npos) logged.replace(at, 6, port);
        ASSERT_TRUE(k.wait_log(logged)) << k.log();
        if (c.dialled) {
            ASSERT_TRUE(k.wait_log("server connected")) << k.log();
            WsHead h = k.net.with([&] { return k.cloud->handshakes.at(0); });
            EXPECT_EQ(h.target, c.target);
        } else {
            // The methods are still served locally, and nothing dials the server.
            GwClient u;
            ASSERT_TRUE(k.client(&u));
            EXPECT_EQ(CnJson(cn_call(u, "1", "ping")).text("result"), "true");
            usleep(300 * 1000);
            EXPECT_EQ(k.net.with([&] { return k.cloud->accepted; }), 0);
            EXPECT_EQ(k.log().find("connecting server"), std::string::npos);
        }
        EXPECT_TRUE(k.t.stop(p, SIGTERM, 10000));
        EXPECT_EQ(GwTree::exit_code(p), 0);
    }
}

// "server_timeout" of 0 or less is out of range: the default is used (and said at start), as
// "hello" reports; other values are taken as they are.
TEST(CnStart, ServerTimeoutOfZeroOrLessTakesTheDefault) {
    struct Case {
        const char *value;
        int64_t taken;
        bool refused;
    };
    const Case cases[] = {{"-5", 10000, true}, {"0", 10000, true},      {"-2147483648", 10000, true},
                          {"1", 1, false},     {"70000", 70000, false}, {"2147483647", 2147483647, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        CnTree k;
        CnOptions o;
        o.server = false;
        o.extra_config = std::string("server_timeout=") + c.value + "\n";
        k.prepare(o);
        ASSERT_TRUE(k.start());
        GwClient u;
        ASSERT_TRUE(k.client(&u));
        EXPECT_EQ(CnJson(cn_call(u, "h", "hello")).num("result/timeout"), c.taken);
        EXPECT_EQ(k.count_log(std::string("error: setting server_timeout = ") + c.value + " out of range, 10000 used"),
                  c.refused ? 1 : 0)
            << k.log();
        EXPECT_NE(gw_read(k.path("config.cfg")).find(std::string("\nserver_timeout=") + c.value + "\n"),
                  std::string::npos);
    }
}

TEST(CnStart, LinkOffStillServesLocally) {
    CnTree k;
    CnOptions o;
    o.server = false;
    o.extra_config = "server_host=127.0.0.1\n";
    k.prepare(o);
    ASSERT_TRUE(k.start());
    EXPECT_TRUE(k.wait_log("do not connect server"));
    EXPECT_NE(k.log().find("mac: " + k.mac), std::string::npos);
    GwClient u;
    ASSERT_TRUE(k.client(&u));
    CnJson hello(cn_call(u, "h", "hello"));
    EXPECT_EQ(hello.str("result/mac"), k.mac);
    EXPECT_EQ(k.log().find("connecting server"), std::string::npos);
}

TEST(CnStart, DisabledSiblingLetsItRun) {
    CnTree k;
    CnOptions o;
    o.disabled = {"exec", "keystead"};
    k.prepare(o);
    ASSERT_TRUE(k.start());
    EXPECT_EQ(CnJson(k.scall("1", "exec", "{\"command\":\"ls\"}")).num("error/code"), 3001);
    EXPECT_EQ(CnJson(k.scall("2", "gwapi", "{\"method\":\"version\"}")).num("error/code"), 3002);
    EXPECT_EQ(k.count_calls("exec", "exec"), 0);
}

TEST(CnStart, SigtermAndCrash) {
    CnTree k;
    k.prepare();
    ASSERT_TRUE(k.start());
    EXPECT_TRUE(gw_exists(k.path("running.tmp")));
    ASSERT_TRUE(k.t.stop(k.cn, SIGTERM, 10000));
    EXPECT_EQ(GwTree::exit_code(k.cn), 0);
    EXPECT_FALSE(gw_exists(k.path("running.tmp")));
    EXPECT_NE(k.log().find("stop"), std::string::npos);
    EXPECT_FALSE(gw_exists(k.path("logs/last_crash_log.txt")));

    ASSERT_TRUE(k.start());
    k.t.kill9(k.cn);
    EXPECT_TRUE(gw_exists(k.path("running.tmp")));
    ASSERT_TRUE(k.start());
    EXPECT_TRUE(k.wait_log("init | error: previous instance was crashed"));
    EXPECT_TRUE(gw_exists(k.path("logs/last_crash_log.txt")));
    ASSERT_TRUE(k.t.stop(k.cn, SIGTERM, 10000));
    EXPECT_EQ(GwTree::exit_code(k.cn), 0);
}
