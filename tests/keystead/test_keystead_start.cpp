// Start-up of the setup service as a process: the command line, the MAC sources, the settings it
// writes, its error names, and the stop when a required sibling is not listed.
#include <fcntl.h>
#include <sys/wait.h>

#include "resolver.h"
#include "test_keystead.h"

TEST(KsStart, OtherArgumentsStartTheService) {
    KsTree k;
    k.prepare();
    // The tree's own instance is started and stopped before the loop, so that the version poll
    // below can be answered only by the process the loop forks itself. Both would serve the same
    // Unix socket.
    ASSERT_TRUE(k.start());
    k.t.stop(k.ks, SIGTERM, 10000);
    // Unknown options: the same service, which stops cleanly on SIGTERM.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--other"}, {"-x", "--setup"}}) {
        SCOPED_TRACE(args[0]);
        // Not const, because exe.data() becomes argv[0] and execv takes pointers to writable
        // characters.
        std::string exe = k.ks_path("keystead");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // From here to execv the child is a copy of the test process. It uses no test macros
            // and leaves through _exit, so the parent's exit handlers and buffered output do not
            // run a second time.
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 1);
            dup2(fd, 2);
            test_private_resolver_or_exit();
            // 126 means the directory could not be entered, 127 below that the exec failed. Either
            // one is a normal exit with a nonzero code, so the last expectation of the loop
            // catches it.
            if (chdir(k.t.root.c_str()) != 0) _exit(126);
            std::vector<char *> argv = {exe.data()};
            // The arguments are const, so they are copied into strings whose data() is writable.
            // The copy must stay alive until execv, since argv holds only pointers into it, and
            // the list must end with a null pointer.
            std::vector<std::string> copy = args;
            for (std::string &a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        GwClient u;
        bool up = gw_wait_for(
            [&] {
                // Until the new process listens, the connection fails and the poll tries again,
                // for up to 10 seconds. A connection alone is not enough: the service must also
                // answer the version call with 3079.
                if (!k.unix_client(&u)) return false;
                return KsJson(ks_call(u, "v", "version", "", 2000)).num("result/number") == 3079;
            },
            10000);
        // Sent even when the service did not come up. The result is kept in "up" and checked only
        // after the child is reaped, so a failure leaves no process behind to disturb the next set
        // of arguments.
        kill(pid, SIGTERM);
        int st = 0;
        // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended.
        // After a timeout SIGKILL and a blocking wait reap it; the status then reports a signal,
        // so WIFEXITED is false and the test fails.
        if (!gw_wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 10000)) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        EXPECT_TRUE(up);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
}

TEST(KsStart, MissingSiblingStopsTheStart) {
    struct Case {
        std::vector<std::string> roles;
        const char *missing;
    };
    // The first row lists no sibling at all, and the message names scrollery, so that is the one
    // reported when everything is missing. Each other row leaves out exactly one of the six roles
    // and expects that one to be named.
    const Case cases[] = {
        {{}, "scrollery"},
        {{"supervisor", "scrollery", "script", "fieldmux", "core"}, "builder"},
        {{"supervisor", "scrollery", "builder", "script", "fieldmux"}, "core"},
        {{"scrollery", "builder", "script", "fieldmux", "core"}, "supervisor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.missing);
        KsTree k;
        KsOptions o;
        o.roles = c.roles;
        k.prepare(o);
        GwProc *p = k.t.start("keystead");
        ASSERT_TRUE(p);
        ASSERT_TRUE(k.t.wait(p, 10000));
        EXPECT_EQ(GwTree::exit_code(p), 1);
        // For the second row this gives: no entry for the service "builder" in services.json:
        // stop. The log must contain that text; standard output must carry it as the end of a
        // line, after "keystead: ".
        std::string expect = std::string("no entry for the service \"") + c.missing + "\" in services.json: stop";
        EXPECT_NE(k.log().find(expect), std::string::npos) << k.log();
        EXPECT_NE(gw_read(k.ks_path("stdout.txt")).find("keystead: " + expect + "\n"), std::string::npos);
        // An orderly stop: the crash marker is gone.
        EXPECT_FALSE(gw_exists(k.ks_path("running.tmp")));
    }
}

TEST(KsStart, UnusableLinksFileIsNamedAndStopsTheStart) {
    struct Case {
        const char *name;
        std::string content;  // empty: no file; "/": a directory in its place
        const char *why;
    };
    // Byte positions count from 0. The cut text is 15 bytes long, so its error at 15 is the end of
    // the input; in the stray comma row the first comma is byte 15 and the second, the wrong one,
    // byte 16. The junk is built with an explicit length of 9 because it contains a zero byte, at
    // which a plain C string would end after 4 bytes.
    const Case cases[] = {
        {"missing", "", "is missing"},
        {"a directory", "/", "cannot be read: Is a directory"},
        {"binary junk", std::string("\x01\x02\xff\xfe\0junk", 9), "is not JSON (error at byte 0)"},
        {"cut short", "[{\"name\":\"core\"", "is not JSON (error at byte 15)"},
        {"stray comma", "[{\"name\":\"core\",,}]", "is not JSON (error at byte 16)"},
        {"an object", "{\"name\":\"scrollery\",\"unix_socket\":\"scrollery.us\"}", "is not a JSON array"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KsTree k;
        k.prepare();
        const std::string links = k.ks_path("services.json");
        // The path must be free first: the "missing" case needs nothing there, and mkdir fails on
        // a name that exists.
        unlink(links.c_str());
        if (c.content == "/") {
            ASSERT_EQ(mkdir(links.c_str(), 0750), 0);
        } else if (!c.content.empty()) {
            ASSERT_TRUE(gw_write(links, c.content));
        }
        GwProc *p = k.t.start("keystead");
        ASSERT_TRUE(p);
        ASSERT_TRUE(k.t.wait(p, 10000));
        EXPECT_EQ(GwTree::exit_code(p), 1);
        // The full path and the reason stand between the service name and "stop". The name is
        // scrollery in each case, even for the object that does mention scrollery, because the
        // file as a whole was refused.
        const std::string said = "no entry for the service \"scrollery\": " + links + " " + c.why + ": stop";
        std::string out = gw_read(k.ks_path("stdout.txt"));
        EXPECT_NE(out.find("keystead: " + said + "\n"), std::string::npos) << out;
        EXPECT_NE(k.log().find(said), std::string::npos) << k.log();
        EXPECT_FALSE(gw_exists(k.ks_path("running.tmp")));
    }
}

TEST(KsStart, SettingsAndErrorNames) {
    KsTree k;
    k.prepare();
    // Only the port is configured: every other key takes its default.
    gw_write(k.ks_path("config.cfg"), "tcp_port=" + std::to_string(k.port) + "\n");
    mkdir(k.t.dir("gateway").c_str(), 0750);
    gw_write(k.t.path("gateway", "config.cfg"), "MAC=00:11:22:33:44:55\n");
    for (const std::string &r : ks_roles) ASSERT_TRUE(k.start_fake(r));
    GwProc *p = k.t.start("keystead");
    ASSERT_TRUE(p);
    // The appearance of errors.json is the signal to go on. The settings are read right after it,
    // so the test depends on config.cfg being complete before errors.json exists.
    ASSERT_TRUE(gw_wait_for([&] { return gw_exists(k.ks_path("errors.json")); }, 10000));
    std::string conf = gw_read(k.ks_path("config.cfg"));
    const std::string mac = "00:11:22:33:44:55";
    // The order of this list matters: the loop below requires the lines in config.cfg to follow
    // it. The password hash is the SHA-1, in hex, of the MAC, a colon and the default password.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"language", "ru"},
        {"gateway_mac", mac},
        {"gateway_passhash", ks_sha1_hex(mac + ":" + KEYSTEAD_DEFAULT_PASSWORD)},
        {"connect_server", "1"},
        {"server_host", KEYSTEAD_DEFAULT_SERVER_HOST},
        {"server_port", "443"},
        {"server_timeout", "10000"},
        {"server_ssl_enabled", "1"},
        {"server_check_cert", "1"},
        {"reboot_command", "reboot"},
        {"var_list_size", "10000"},
        {"show_setup_form", "1"},
        {"burrowlink_passkey", "0"},
    };
    size_t last = 0;
    for (const auto &kv : keys) {
        SCOPED_TRACE(kv.first);
        // The newline on both sides makes the match a whole line, so a longer key or value does
        // not pass for the expected one. Each hit must lie behind the previous one, which checks
        // the order as well as the values.
        size_t at = conf.find("\n" + kv.first + "=" + kv.second + "\n");
        ASSERT_NE(at, std::string::npos) << conf;
        EXPECT_GT(at, last);
        last = at;
    }
    // The runtime's own defaults win for the keys it asks first: no TCP listener.
    EXPECT_EQ(ks_conf_value(conf, "tcp_port"), std::to_string(k.port));
    EXPECT_EQ(ks_conf_value(conf, "allowed_ip"), "127.0.0.1");
    EXPECT_EQ(ks_conf_value(conf, "listen_tcp_port"), "0");
    EXPECT_EQ(ks_conf_value(conf, "unix_socket"), "kstd.us");
    // Only the presence of this key is checked, not its value.
    EXPECT_NE(conf.find("burrowlink_passhash="), std::string::npos);
    std::string errors = gw_read(k.ks_path("errors.json"));
    for (const char *name :
         {"KEYSTEAD_ERROR_ACCESS_DENIED", "KEYSTEAD_ERROR_CORE_OFFLINE", "KEYSTEAD_ERROR_FILE_EXISTS",
          "KEYSTEAD_ERROR_FILE_NOT_FOUND", "KEYSTEAD_ERROR_SCRIPT_OFFLINE", "KEYSTEAD_ERROR_FIELDMUX_OFFLINE",
          "KEYSTEAD_ERROR_SUPERVISOR_OFFLINE", "KEYSTEAD_ERROR_CURRENT_PASSWORD", "KEYSTEAD_ERROR_REPEAT_PASSWORD",
          "KEYSTEAD_ERROR_PASSWORD_TOO_SHORT"})
        EXPECT_NE(errors.find(name), std::string::npos) << name;
    KsJson list(errors);
    bool found = false;
    // The entries are found by index, with paths such as "0/code" and "0/name", because the test
    // does not fix the position of code 3057. The search ends early only if the entry with that
    // code also has the right name.
    for (int i = 0; i < 200 && !found; i++) {
        std::string base = std::to_string(i);
        if (list.num((base + "/code").c_str()) == 3057)
            found = list.str((base + "/name").c_str()) == "KEYSTEAD_ERROR_CURRENT_PASSWORD";
    }
    EXPECT_TRUE(found);
    // Without "listen_tcp_port" in the files the web listener stays closed.
    GwClient u;
    // The answer on the Unix socket shows that the service is running, so the refused TCP
    // connection below means a closed listener and not a dead process.
    ASSERT_TRUE(k.unix_client(&u));
    EXPECT_EQ(KsJson(ks_call(u, "v", "version")).num("result/number"), 3079);
    int fd = raw_tcp_connect(k.port);
    EXPECT_LT(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_TRUE(k.t.stop(p, SIGTERM, 10000));
    EXPECT_EQ(GwTree::exit_code(p), 0);
}

TEST(KsStart, MacSources) {
    struct Case {
        const char *name;
        const char *gateway;     // "../gateway/config.cfg", NULL: none
        const char *burrowlink;  // "../burrowlink/config.cfg", NULL: none
        const char *expected;    // NULL: 12 upper-case hex digits of an interface
    };
    // The rows show the order of the sources: a gateway MAC that is not empty, then the client_id
    // of burrowlink, then an interface. In the first row both files have a value and the gateway
    // wins; its 23 characters are cut to 17, six pairs and five colons. The client_id is taken as
    // it is, even "bl 7", which is no MAC. A commented line counts as no value.
    const Case cases[] = {
        {"gateway MAC cut to 17 characters", "MAC=AA:BB:CC:DD:EE:FF:00:11\n", "client_id=other\n", "AA:BB:CC:DD:EE:FF"},
        {"gateway MAC empty: burrowlink", "MAC=\n", "client_id=client-42\n", "client-42"},
        {"no gateway: burrowlink", nullptr, "client_id=bl 7\n", "bl 7"},
        {"commented values: interface", "# MAC=AA\n", "# client_id=x\n", nullptr},
        {"no files: interface", nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KsTree k;
        KsOptions o;
        o.roles = {};  // the start stops for want of siblings, after the configuration was written
        k.prepare(o);
        // Emptied so that no gateway_mac is configured and the service has to look for one.
        gw_write(k.ks_path("config.cfg"), "");
        if (c.gateway) {
            mkdir(k.t.dir("gateway").c_str(), 0750);
            gw_write(k.t.path("gateway", "config.cfg"), c.gateway);
        }
        if (c.burrowlink) {
            mkdir(k.t.dir("burrowlink").c_str(), 0750);
            gw_write(k.t.path("burrowlink", "config.cfg"), c.burrowlink);
        }
        GwProc *p = k.t.start("keystead");
        ASSERT_TRUE(p);
        ASSERT_TRUE(k.t.wait(p, 10000));
        std::string conf = gw_read(k.ks_path("config.cfg"));
        std::string mac = ks_conf_value(conf, "gateway_mac");
        if (c.expected) {
            EXPECT_EQ(mac, c.expected);
        } else {
            // The address depends on the machine, so only its form is checked: 12 digits without
            // colons. The size is asserted first, since an empty value would pass the loop
            // unnoticed. The cast is needed because isdigit is undefined for negative char values.
            ASSERT_EQ(mac.size(), 12u) << conf;
            for (char ch : mac) EXPECT_TRUE(isdigit((unsigned char)ch) || (ch >= 'A' && ch <= 'F')) << mac;
        }
        // The default credential follows the MAC.
        EXPECT_EQ(ks_conf_value(conf, "gateway_passhash"), ks_sha1_hex(mac + ":" + KEYSTEAD_DEFAULT_PASSWORD));
        // The siblings' files are read, not written.
        if (c.gateway) {
            EXPECT_EQ(gw_read(k.t.path("gateway", "config.cfg")), c.gateway);
        }
        if (c.burrowlink) {
            EXPECT_EQ(gw_read(k.t.path("burrowlink", "config.cfg")), c.burrowlink);
        }
    }
}
