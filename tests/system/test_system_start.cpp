// Starts beside a running gateway (test_system.h): a copy of a program's directory started from
// the same working directory, or the program started again in its own, meets the listeners of the
// running programs, a stale socket file, or a listener that epoll refuses to watch (a preload
// shim, support/epoll_shim.c, refuses the registration of one listener as the kernel does at
// "fs.epoll.max_user_watches"). A start that cannot set up a listener stops with status 1 and a
// line that names it; a socket that a running program listens on is left to it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "test_system.h"

namespace {

struct StartCase {
    const char *name;
    std::string program;  // "keystead", "bellhop" or "connect"
    bool copy;            // a copy of its directory; else its own directory again
    std::string config;   // lines in front of the copy's "config.cfg" (the first line of a key counts)
    std::string refused;  // the listener whose registration with epoll fails ("" none)
    std::string stale;    // a stale socket file made at this name in the tree first ("" none)
    int status;           // the exit status; -1: the start goes on and the program serves
    std::string line;     // what it says on standard error
    std::string live;     // the running program's socket that stays its own ("" none)
};

std::string binary_of(const std::string &program) {
    return program == "keystead" ? ks_binary : BACKEND_BINARY_DIR "/" + program;
}

// A socket file with no listener: bound, then closed.
bool make_stale_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    bool ok = fd >= 0 && bind(fd, (sockaddr *)&sa, sizeof sa) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

ino_t inode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A new client of a unix socket is answered.
bool serves(const std::string &path) {
    GwClient c;
    return c.connect_unix(path, 5000) && c.call("a", gw_request("a", "api")).find("\"result\"") != std::string::npos;
}

}  // namespace

TEST(SystemStart, ListenersThatCannotBeSetUpStopTheStart) {
    SysTree g;
    ASSERT_TRUE(g.prepare());
    ASSERT_TRUE(g.start_all()) << "keystead:\n" << g.log("keystead") << "\nconnect:\n" << g.log("connect");
    const std::string web = std::to_string(raw_free_port()), tunnel = std::to_string(raw_free_port());
    const std::string in_use = ": in use by a running program: stop";
    const std::string no_space = "No space left on device";
    const std::vector<StartCase> cases = {
        {"keystead's socket, from a copy without its TCP port", "keystead", true, "listen_tcp_port=0\n", "", "", 1,
         "keystead: listen unix socket kstd.us" + in_use, "kstd.us"},
        {"bellhop's socket, from a copy", "bellhop", true, "", "", "", 1,
         "bellhop: listen unix socket bhop.us" + in_use, "bhop.us"},
        {"connect's socket, from a copy", "connect", true, "", "", "", 1,
         "connect: listen unix socket connect.us" + in_use, "connect.us"},
        {"bellhop again in its own directory", "bellhop", false, "", "", "", 1,
         "bellhop: already running (pid " + std::to_string(g.procs["bellhop"]->pid) + ")", "bhop.us"},
        {"a stale socket file is replaced", "bellhop", true, "unix_socket=bhop2.us\n", "", "bhop2.us", -1, "", ""},
        {"keystead's TCP port not watched", "keystead", true, "tcp_port=" + web + "\nunix_socket=kstd2.us\n", web, "",
         1, "ERROR register port " + web + ": " + no_space, ""},
        {"connect's tunnel port not watched", "connect", true,
         "unix_socket=connect2.us\nserver_connect_ws=0\nserver_forward_port=" + tunnel + "\n", tunnel, "", 1,
         "ERROR register port " + tunnel + ": " + no_space, ""},
        {"a unix socket not watched", "bellhop", true, "unix_socket=bhop3.us\n", "bhop3.us", "", 1,
         "bellhop: listen unix socket bhop3.us: " + no_space + ": stop", ""},
    };
    const char *asan = getenv("ASAN_OPTIONS");
    int copies = 0;
    // Each case on its own: a failing one does not end the table.
    auto run = [&](const StartCase &c) {
        std::string svc = c.program;
        if (c.copy) {
            svc += "-copy" + std::to_string(++copies);
            g.t.add_service(svc, binary_of(c.program));
            ASSERT_TRUE(gw_write(g.t.path(svc, "config.cfg"), c.config + gw_read(g.t.path(c.program, "config.cfg"))));
            ASSERT_TRUE(gw_write(g.t.path(svc, "services.json"), gw_read(g.t.path(c.program, "services.json"))));
        }
        if (!c.stale.empty()) {
            ASSERT_TRUE(make_stale_socket(g.t.root + "/" + c.stale));
        }
        const std::string live = c.live.empty() ? "" : g.t.root + "/" + c.live;
        const ino_t live_inode = live.empty() ? 0 : inode_of(live);
        std::vector<std::string> env = {"TZ=UTC"};
        if (!c.refused.empty()) {
            env.push_back(std::string("LD_PRELOAD=") + TEST_EPOLL_SHIM);
            env.push_back("EPOLL_SHIM_FAIL_LISTENER=" + c.refused);
            // The library goes in front of the sanitizer's runtime.
            env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
        }
        const std::string out_path = g.t.path(svc, "stdout.txt");
        const size_t out_before = gw_read(out_path).size();
        GwProc *p = g.t.start(svc, env);
        ASSERT_NE(p, nullptr);
        if (c.status < 0) {
            EXPECT_TRUE(gw_wait_for([&] { return serves(g.t.root + "/" + c.stale); }, 15000));
            EXPECT_TRUE(g.t.stop(p, SIGTERM, 10000));
        } else if (!g.t.wait(p, 15000)) {
            ADD_FAILURE() << "the start went on";
            g.t.stop(p, SIGTERM, 10000);
        }
        EXPECT_EQ(GwTree::exit_code(p), c.status < 0 ? 0 : c.status);
        const std::string out = gw_read(out_path).substr(out_before);
        if (!c.line.empty()) {
            EXPECT_NE(out.find(c.line + "\n"), std::string::npos) << out;
        }
        EXPECT_FALSE(sys_has(out, "Sanitizer") || sys_has(out, "runtime error")) << out;
        if (!live.empty()) {
            EXPECT_EQ(inode_of(live), live_inode) << "the running program's socket file stays";
            EXPECT_TRUE(serves(live)) << "the running program takes new clients";
        }
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
    for (const std::string &svc : sys_programs) EXPECT_TRUE(g.t.alive(g.procs[svc])) << svc;
    EXPECT_TRUE(g.stop_all());
}
