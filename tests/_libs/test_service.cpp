// The service runtime driven as a process: the fixture service is copied into a temporary
// gateway tree and started, configured through its files and environment, and stopped with
// SIGTERM (or killed). These tests cover start-up, the configuration files, the crash marker,
// the disabled path, the stop sequence and the log lines.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "gwtree.h"
#include "hton.h"
#include "ns.h"
#include "tls_peer.h"

namespace {

// The system clock is used and not a steady one, because the result is compared with a time stamp
// that another process, the service, wrote into running.tmp.
int64_t wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The needle is looked for in the whole text that log_text returns, lines of earlier runs in the
// same tree included. A caller that restarts a service must therefore wait for a text the earlier
// run did not write, or the wait ends at once on an old line.
bool wait_log(GwTree &t, const std::string &svc, const std::string &needle, int ms = 10000) {
    return gw_wait_for([&] { return log_text(t, svc).find(needle) != std::string::npos; }, ms);
}

// Starts a service, kills it (SIGKILL), runs between and starts it again until its loop runs.
GwProc *restart_after_kill(GwTree &t, const std::string &svc, const std::function<void()> &between = {}) {
    // A first start that fails gives nullptr before anything is killed, so the callers' single
    // check of the result covers both starts.
    GwProc *p = start_running(t, svc, {"FX_NO_HOOKS=1"});
    if (!p) return nullptr;
    t.kill9(p);
    // The hook runs with the killed instance's files still in the directory and before the second
    // start looks at them. An empty std::function tests false, so the default argument skips the
    // call; calling an empty one would throw.
    if (between) between();
    return start_running(t, svc, {"FX_NO_HOOKS=1"});
}

// Each line ends with a newline, so that a blank line or the fixture's own fixture_log_extra can
// follow when a test puts the expected file together from pieces.
const char *const logger_block = "logger_enabled=0\n"
                                 "logger_print=1\n"
                                 "logger_write=1\n"
                                 "logger_dir=logs\n"
                                 "logger_title=fixture_log\n"
                                 "logger_maxline=256\n"
                                 "logger_maxsize=100000\n"
                                 "logger_maxfiles=5\n";

// There is no newline after the last key: this block closes the expected files, which are compared
// byte for byte, and the service ends its files without one.
const char *const channel_block = "log_app=1\n"
                                  "log_srv=1\n"
                                  "log_api=1\n"
                                  "log_rpc=0\n"
                                  "log_ws=0\n"
                                  "log_http=0\n"
                                  "log_bnry=0\n"
                                  "log_ns=0\n"
                                  "log_data=0";

}  // namespace

// ---- configuration files ------------------------------------------------------------------

struct ConfigCase {
    const char *name;
    // Settings for the fixture's process; they decide which groups of keys the service knows and
    // so writes.
    std::vector<std::string> env;
    // The full text of config.default and of config.cfg, which must be equal when neither existed
    // before the start.
    std::string expected;
};

// Each case starts in a directory without settings files and compares the complete text
// afterwards, so a key that is missing, added, moved or given another default fails the test, as
// does a changed blank line.
TEST(ServiceConfig, FreshDirectoryWritesEveryKeyInOrder) {
    // The two values come from the runtime's own parameters, so the expected text follows a change
    // of those defaults. The lines are shared by the case with a TLS server and the one with a
    // client alone.
    std::string ssl =
        std::string("ssl_ciphers=") + ns_param_ssl_ciphers + "\n" + "ssl_protocols=" + ns_param_ssl_protocols + "\n";
    // The cases show what adds which keys. The fixture_ keys appear where FX_NO_HOOKS is not set,
    // each listener brings its own lines, and inactivity_timeout comes once with either or both
    // listeners but is absent with none. The ssl_ciphers, ssl_protocols and ssl_root_file lines
    // are there with the client side alone, while the key, certificate and chain files need the
    // server side.
    std::vector<ConfigCase> cases = {
        {"bare",
         {"FX_NO_HOOKS=1"},
         std::string("enabled=1\ncpu_core=0\nhigh_priority=0\npoll_interval=100\n\n") + logger_block + "\n" +
             channel_block},
        {"unix only",
         {"FX_UNIX=fx.us"},
         std::string("enabled=1\ncpu_core=0\nhigh_priority=0\npoll_interval=100\n"
                     "listen_unix_socket=1\nunix_socket=fx.us\ninactivity_timeout=10000\n"
                     "\nfixture_greeting=hello\nfixture_limit=3\n\n") +
             logger_block + "\nfixture_log_extra=0\n" + channel_block},
        {"tcp only",
         {"FX_TCP_PORT=18008", "FX_NO_HOOKS=1"},
         std::string("enabled=1\ncpu_core=0\nhigh_priority=0\npoll_interval=100\n"
                     "listen_tcp_port=0\ntcp_port=18008\nallowed_ip=127.0.0.1\n"
                     "inactivity_timeout=10000\n\n") +
             logger_block + "\n" + channel_block},
        {"tls server and client",
         {"FX_TCP_PORT=18008", "FX_UNIX=fx.us", "FX_SSL_SERVER=1", "FX_SSL_CLIENT=1"},
         std::string("enabled=1\ncpu_core=0\nhigh_priority=0\npoll_interval=100\n"
                     "listen_tcp_port=0\ntcp_port=18008\nallowed_ip=127.0.0.1\n"
                     "listen_unix_socket=1\nunix_socket=fx.us\ninactivity_timeout=10000\n"
                     "\nssl_enabled=0\nssl_key_file=../../ssl/key.pem\n"
                     "ssl_cert_file=../../ssl/cert.pem\nssl_chain_file=../../ssl/chain.pem\n") +
             ssl + "ssl_root_file=../../ssl/root.pem\n" + "\nfixture_greeting=hello\nfixture_limit=3\n\n" +
             logger_block + "\nfixture_log_extra=0\n" + channel_block},
        {"tls client only",
         {"FX_SSL_CLIENT=1", "FX_NO_HOOKS=1"},
         std::string("enabled=1\ncpu_core=0\nhigh_priority=0\npoll_interval=100\n\n") + ssl +
             "ssl_root_file=../../ssl/root.pem\n\n" + logger_block + "\n" + channel_block},
    };
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, because values found in existing files are kept and would
        // carry over from one case to the next.
        GwTree t;
        t.add_service("a", fixture);
        // The key and certificate files have to be in place before the process starts; the cases
        // without a server side do without them.
        if (std::find(c.env.begin(), c.env.end(), "FX_SSL_SERVER=1") != c.env.end()) {
            ASSERT_TRUE(test_pki_install(t.base + "/ssl"));
        }
        GwProc *p = start_running(t, "a", c.env);
        ASSERT_NE(p, nullptr);
        stop_clean(t, p);
        EXPECT_EQ(gw_read(t.path("a", "config.default")), c.expected);
        EXPECT_EQ(gw_read(t.path("a", "config.cfg")), c.expected);
        struct stat st;
        ASSERT_EQ(stat(t.path("a", "config.cfg").c_str(), &st), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions: read and
        // write for the owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Both files are rebuilt from the known keys, each keeping its own values. A key missing in
// config.cfg takes its value from config.default: fixture_limit becomes 9 and logger_maxfiles 7 in
// both. Nothing flows the other way: tcp_port is 18123 in config.cfg and stays 18008 in
// config.default.
TEST(ServiceConfig, HandEditedFilesKeepValuesAndDropTheRest) {
    GwTree t;
    t.add_service("a", fixture);
    // The text mixes the forms a hand edit can bring: CR LF line ends, blanks around a name and a
    // value, an unknown key, a key behind a comment sign, and a second "enabled" under a section
    // header that must not win over the first. The rebuilt file has LF ends, and blanks beside a
    // value survive: "  logger_enabled = 1" comes back as "logger_enabled= 1".
    gw_write(t.path("a", "config.cfg"),
             "# edited by hand\r\n"
             "enabled=1\r\n"
             "poll_interval=0\r\n"
             "tcp_port=18123\r\n"
             "unknown=1\r\n"
             "  logger_enabled = 1\r\n"
             "logger_print=0\r\n"
             "#log_rpc=1\r\n"
             "log_ws=1\r\n"
             "inactivity_timeout=70000\r\n"
             "fixture_greeting= hi there \r\n"
             "[extra]\r\n"
             "enabled=0\r\n");
    // Two known keys with values other than the built-in ones, to be kept, next to a comment and
    // an unknown key, to be dropped.
    gw_write(t.path("a", "config.default"),
             "cpu_core=0\n"
             "logger_maxfiles=7\n"
             "fixture_limit=9\n"
             "# a comment\n"
             "old_key=2\n");
    GwProc *p = start_running(t, "a", {"FX_TCP_PORT=18008", "FX_UNIX=fx.us"});
    ASSERT_NE(p, nullptr);
    // Read while the service runs, for the values in force and not just the text of the file. The
    // time-out of 70000 is chosen above 65535: held in 16 bits it would come back as 4464.
    std::string h = hooks(t, "a");
    // poll_interval 0 runs as 1 ms; the inactivity time-out is held in 32 bits.
    EXPECT_NE(h.find("params poll=1 timeout=70000 keepalive=70000\n"), std::string::npos) << h;
    stop_clean(t, p);
    // The defaults file does not pick up the edits made in config.cfg: poll_interval is 100 here
    // and 0 there, log_ws is 0 here and 1 there.
    EXPECT_EQ(gw_read(t.path("a", "config.default")),
              "enabled=1\ncpu_core=0\nhigh_priority=0\npoll_interval=100\n"
              "listen_tcp_port=0\ntcp_port=18008\nallowed_ip=127.0.0.1\n"
              "listen_unix_socket=1\nunix_socket=fx.us\ninactivity_timeout=10000\n"
              "\nfixture_greeting=hello\nfixture_limit=9\n\n"
              "logger_enabled=0\nlogger_print=1\nlogger_write=1\nlogger_dir=logs\n"
              "logger_title=fixture_log\nlogger_maxline=256\nlogger_maxsize=100000\n"
              "logger_maxfiles=7\n"
              "\nfixture_log_extra=0\n" +
                  std::string(channel_block));
    // The comment above "enabled" stays with it.
    EXPECT_EQ(gw_read(t.path("a", "config.cfg")),
              "# edited by hand\nenabled=1\ncpu_core=0\nhigh_priority=0\npoll_interval=0\n"
              "listen_tcp_port=0\ntcp_port=18123\nallowed_ip=127.0.0.1\n"
              "listen_unix_socket=1\nunix_socket=fx.us\ninactivity_timeout=70000\n"
              "\nfixture_greeting= hi there \nfixture_limit=9\n\n"
              "logger_enabled= 1\nlogger_print=0\nlogger_write=1\nlogger_dir=logs\n"
              "logger_title=fixture_log\nlogger_maxline=256\nlogger_maxsize=100000\n"
              "logger_maxfiles=7\n"
              "\nfixture_log_extra=0\n"
              "log_app=1\nlog_srv=1\nlog_api=1\nlog_rpc=0\nlog_ws=1\nlog_http=0\n"
              "log_bnry=0\nlog_ns=0\nlog_data=0");
    // A second start with the rebuilt files changes neither.
    struct stat before, after;
    ASSERT_EQ(stat(t.path("a", "config.cfg").c_str(), &before), 0);
    // Both times are set to 1000000 seconds after the epoch, in January 1970. Any write during the
    // second run would move the modification time to the present, which shows even when the two
    // runs fall within the same second.
    timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
    utimensat(AT_FDCWD, t.path("a", "config.cfg").c_str(), old_times, 0);
    p = start_running(t, "a", {"FX_TCP_PORT=18008", "FX_UNIX=fx.us"});
    ASSERT_NE(p, nullptr);
    stop_clean(t, p);
    ASSERT_EQ(stat(t.path("a", "config.cfg").c_str(), &after), 0);
    // The old time is still there, so the file was neither written again nor replaced by a new one
    // with the same content.
    EXPECT_EQ(after.st_mtim.tv_sec, 1000000);
}

// A settings file that is there but cannot be read (left root-only by a console run as root)
// stops the start of a service run as an unprivileged user: one line names the file and the
// reason, the status is 1, and nothing is written: the file keeps the user's settings, the other
// one is not made.
TEST(ServiceConfig, FileThatCannotBeReadStopsTheStart) {
    // Root is needed to give the process another user id, and the service itself must not be root,
    // since root reads a file whatever its mode says.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
    for (const char *name : {"config.cfg", "config.default"}) {
        SCOPED_TRACE(name);
        GwTree t;
        t.add_service("a", fixture);
        ASSERT_TRUE(t.run_as(65534));
        const std::string path = t.path("a", name);
        // The counterpart of the unreadable file; it does not exist before the start and must not
        // exist after it.
        const std::string other = t.path("a", std::string(name) == "config.cfg" ? "config.default" : "config.cfg");
        const std::string mine = "# site 12\npoll_interval=250\nlogger_enabled=1\n";
        ASSERT_TRUE(gw_write(path, mine));
        // The test process runs as root and made the file, so mode 0600 shuts out the service's
        // user, and opening it fails with "Permission denied".
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        // Started with start and not start_running, because the process is expected to end by
        // itself before its loop runs.
        GwProc *p = t.start("a", {"FX_NO_HOOKS=1"});
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(t.wait(p, 15000));
        EXPECT_EQ(GwTree::exit_code(p), 1);
        // The output is compared as a whole, so a second message would fail the test too.
        EXPECT_EQ(gw_read(t.path("a", "stdout.txt")),
                  "fixture: " + path + " cannot be read: Permission denied: stop\n");
        EXPECT_EQ(gw_read(path), mine);
        EXPECT_FALSE(gw_exists(other));
        // Neither the crash marker nor the log directory is there: the start ends without leaving
        // anything that a later start could take for a crash.
        EXPECT_FALSE(gw_exists(t.path("a", "running.tmp")));
        EXPECT_FALSE(gw_exists(t.path("a", "logs")));
    }
}

// A FIFO in place of a file the start writes never holds the start up: in place of
// "config.cfg" or "config.default" the start ends with a line that names it; in place of
// "errors.json" or of the configuration's lock file the service serves, the FIFO of
// "errors.json" left as it is with one line on standard error.
TEST(ServiceConfig, FifoInPlaceOfAFileItWritesNeverHoldsTheStartUp) {
    struct Case {
        const char *name;
        // True when the start goes through in spite of the FIFO, false when it has to end with
        // status 1.
        bool serves;
    } cases[] = {
        {"config.cfg", false},
        {"config.default", false},
        {"errors.json", true},
        {"config.cfg.lock", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GwTree t;
        t.add_service("a", fixture);
        const std::string path = t.path("a", c.name);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        timespec old_times[2] = {{1000000, 0}, {1000000, 0}};  // an abandoned lock
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
        // Emptied before the start, so that the "poll" line waited for below comes from this
        // process.
        gw_write(t.path("a", "hooks.txt"), "");
        // FX_NO_HOOKS is left out on purpose: the wait below needs the line that the fixture's
        // poll hook writes.
        GwProc *p = t.start("a", {"FX_UNIX=fx.us"});
        ASSERT_NE(p, nullptr);
        const std::string out = t.path("a", "stdout.txt");
        if (c.serves) {
            ASSERT_TRUE(wait_text([&] { return hooks(t, "a"); }, "poll\n", 15000)) << gw_read(out);
            GwClient cl;
            ASSERT_TRUE(cl.connect_unix(t.root + "/fx.us"));
            // A full request and its answer show that the service does its work, which a running
            // loop alone would not.
            EXPECT_NE(cl.call("1", gw_request("1", "echo", "{\"x\":1}")).find("\"result\""), std::string::npos);
            stop_clean(t, p);
        } else {
            ASSERT_TRUE(t.wait(p, 15000)) << "the start did not end";
            EXPECT_EQ(GwTree::exit_code(p), 1);
        }
        struct stat st;
        // For the lock file the start says nothing at all, and what becomes of the FIFO is left
        // open, so the checks of the path are skipped.
        if (std::string(c.name) == "config.cfg.lock") {
            EXPECT_EQ(gw_read(out), "");
            continue;
        }
        // lstat looks at the path itself without following a link, so a link put in place of the
        // FIFO would fail the check.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        const std::string line = c.serves ? "errlist: " + path + " cannot be read: not a regular file; left as it is\n"
                                          : "fixture: " + path + " cannot be read: not a regular file: stop\n";
        EXPECT_EQ(gw_read(out), line);
    }
}

// ---- errors file --------------------------------------------------------------------------

TEST(ServiceErrors, ErrorsFileListsEveryBandAndKeepsDescriptions) {
    GwTree t;
    t.add_service("a", fixture);
    gw_write(t.path("a", "errors.json"),
             "[{\"code\":3900,\"desc\":{\"en\":\"first\",\"ru\":\"x\"}},{\"code\":1234,\"desc\":\"gone\"}]");
    GwProc *p = start_running(t, "a", {"FX_NO_HOOKS=1"});
    ASSERT_NE(p, nullptr);
    stop_clean(t, p);
    std::string e = gw_read(t.path("a", "errors.json"));
    // rfind with position 0 can match at the very start and nowhere else, so this is a test for a
    // prefix: the list has to open with this entry.
    EXPECT_EQ(e.rfind("[{\"name\":\"NS_ERROR_OVERFLOW\",\"code\":2300},", 0), 0u) << e;
    for (const char *item :
         {"{\"name\":\"NS_HTTP_ERROR_URI\",\"code\":2400}", "{\"name\":\"NS_RPC_ERROR_DISCONNECTED\",\"code\":2450}",
          "{\"name\":\"NS_RPC_ERROR_TIMEOUT\",\"code\":2451}",
          "{\"name\":\"NS_RPC_ERROR_SUBCRIPTION_EVENT\",\"code\":2452}",
          "{\"name\":\"NS_RPC_ERROR_INTERNAL\",\"code\":2457}"})
        EXPECT_NE(e.find(item), std::string::npos) << item << "\n" << e;
    // Codes of the init hook are included; the kept description stays with its code.
    size_t tail = e.find("{\"name\":\"FIXTURE_ERROR_ONE\",\"code\":3900,\"desc\":{\"en\":\"first\",\"ru\":\"x\"}},"
                         "{\"name\":\"FIXTURE_ERROR_TWO\",\"code\":3901}]");
    // The text searched for includes the closing bracket, so the fixture's two codes must be the
    // last entries as well as adjacent and in this order.
    EXPECT_NE(tail, std::string::npos) << e;
    EXPECT_EQ(e.find("gone"), std::string::npos);
    // The list is written without blanks between its parts. The check works on the whole text
    // because the kept descriptions hold no blank either.
    EXPECT_EQ(e.find(' '), std::string::npos);
}

// ---- crash marker -------------------------------------------------------------------------

TEST(ServiceCrash, MarkerHoldsStartTimeWhileRunningAndGoesAtStop) {
    GwTree t;
    t.add_service("a", fixture);
    // Taken before the process starts and again once its loop runs, so the time in the marker has
    // to lie between the two.
    int64_t before = wall_ms();
    GwProc *p = start_running(t, "a", {"FX_NO_HOOKS=1"});
    ASSERT_NE(p, nullptr);
    int64_t after = wall_ms();
    std::string m = gw_read(t.path("a", "running.tmp"));
    ASSERT_EQ(m.size(), 8u);
    // The bytes are not in host order; ntohllb turns them into an integer that can be compared
    // with wall_ms.
    int64_t stamp = (int64_t)ntohllb(m.data());
    // One second of slack on either side allows for a small step of the wall clock during the
    // start.
    EXPECT_GE(stamp, before - 1000);
    EXPECT_LE(stamp, after + 1000);
    struct stat st;
    ASSERT_EQ(stat(t.path("a", "running.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stop_clean(t, p);
    EXPECT_FALSE(gw_exists(t.path("a", "running.tmp")));
    // The free line is written even with FX_NO_HOOKS=1, which is why tests that set it can still
    // read the crash flag there.
    EXPECT_NE(hooks(t, "a").find("free crash=0\n"), std::string::npos);
}

TEST(ServiceCrash, KilledServiceIsReportedAtTheNextStart) {
    GwTree t;
    t.add_service("a", fixture);
    gw_write(t.path("a", "config.cfg"), "logger_enabled=1\nlogger_print=0\n");
    GwProc *p = start_running(t, "a", {"FX_NO_HOOKS=1"});
    ASSERT_NE(p, nullptr);
    // The log must have reached its last start-up line before it is read, or the text kept for the
    // comparison would be shorter than what the killed process left.
    ASSERT_TRUE(wait_log(t, "a", " SRV [---------] start"));
    std::string first_log = log_text(t, "a");
    t.kill9(p);
    // SIGKILL cannot be caught, so the process had no chance to remove its marker. A marker found
    // at a start is the sign of the crash.
    ASSERT_TRUE(gw_exists(t.path("a", "running.tmp")));

    p = start_running(t, "a", {"FX_NO_HOOKS=1"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(wait_log(t, "a", " SRV [---------] init | error: previous instance was crashed"));
    // The file the logger continues was copied as it stood before this start wrote to it.
    EXPECT_EQ(gw_read(t.path("a", "logs/last_crash_log.txt")), first_log);
    stop_clean(t, p);
    EXPECT_NE(hooks(t, "a").find("free crash=1\n"), std::string::npos);
    EXPECT_FALSE(gw_exists(t.path("a", "running.tmp")));

    // A clean stop leaves nothing to report.
    p = start_running(t, "a", {"FX_NO_HOOKS=1"});
    ASSERT_NE(p, nullptr);
    stop_clean(t, p);
    EXPECT_NE(hooks(t, "a").find("free crash=0\n"), std::string::npos);
    // The log goes on through all three runs, so a count of one covers them together: the second
    // run reported the kill and the third had nothing to add.
    EXPECT_EQ(gw_count(log_text(t, "a"), "previous instance was crashed"), 1);
}

// Logging is off by default, so the crash must still reach the free hook as crash=1, and the
// copying of the last log must not create the log directory.
TEST(ServiceCrash, WithoutLoggingOnlyTheFlagIsSet) {
    GwTree t;
    t.add_service("a", fixture);
    GwProc *p = restart_after_kill(t, "a");
    ASSERT_NE(p, nullptr);
    stop_clean(t, p);
    EXPECT_NE(hooks(t, "a").find("free crash=1\n"), std::string::npos);
    EXPECT_FALSE(gw_exists(t.path("a", "logs")));
}

TEST(ServiceCrash, LeftoversOfKilledWritesGoAtTheNextStart) {
    GwTree t;
    t.add_service("a", fixture);
    // What writes of the service's own files cut short by the kill leave, beside files of others.
    const std::vector<std::string> leftovers = {".config.cfg.Ab12Cd", ".config.cfg.lock.XyZ789",
                                                ".config.default.000000", ".errors.json.q1W2e3", ".running.tmp.zzzzzz"};
    // Each name misses the form of the leftovers, a dot, the name of a service's file, a dot and
    // six characters, in one point: "notes" has five characters, ".mydata" belongs to no file of
    // the service, and "Ab12Cd7" has seven.
    const std::vector<std::string> others = {".config.cfg.notes", ".mydata.Ab12Cd", ".config.cfg.Ab12Cd7"};
    // The files are laid down between the kill and the second start, so the first run cannot have
    // touched them and the second finds them all.
    GwProc *p = restart_after_kill(t, "a", [&] {
        for (const std::string &n : leftovers) gw_write(t.path("a", n), "half");
        for (const std::string &n : others) gw_write(t.path("a", n), "mine");
    });
    ASSERT_NE(p, nullptr);
    // Checked before the stop, which ties the removal to the start.
    for (const std::string &n : leftovers) EXPECT_FALSE(gw_exists(t.path("a", n))) << n;
    for (const std::string &n : others) EXPECT_EQ(gw_read(t.path("a", n)), "mine") << n;
    stop_clean(t, p);
    EXPECT_NE(hooks(t, "a").find("free crash=1\n"), std::string::npos);
}

// ---- one instance per directory -----------------------------------------------------------

TEST(ServiceInstance, SecondStartInTheSameDirectoryTouchesNothing) {
    GwTree t;
    t.add_service("a", fixture);
    gw_write(t.path("a", "config.cfg"), "logger_enabled=1\nlogger_print=0\n");
    // The same environment for both, so the second start would want the very same socket as well
    // as the same directory.
    const std::vector<std::string> env = {"FX_NO_HOOKS=1", "FX_UNIX=a.us"};
    GwProc *first = start_running(t, "a", env);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_log(t, "a", " SRV [---------] start"));
    // The first instance's files as they stand; a hand edit that a rebuild would drop.
    const std::string marker = gw_read(t.path("a", "running.tmp"));
    // The inode numbers are kept because content is not enough: a marker or socket file removed
    // and made again under the same name could look the same, and the first instance would then
    // have lost its own.
    struct stat marker_st, socket_st;
    ASSERT_EQ(stat(t.path("a", "running.tmp").c_str(), &marker_st), 0);
    ASSERT_EQ(stat((t.root + "/a.us").c_str(), &socket_st), 0);
    // The newline comes first because the rebuilt file ends without one; otherwise the text would
    // lengthen the value of its last key.
    const std::string conf = gw_read(t.path("a", "config.cfg")) + "\nhand_edited=1\n";
    ASSERT_TRUE(gw_write(t.path("a", "config.cfg"), conf));
    const std::string errors = gw_read(t.path("a", "errors.json"));
    // Emptied so that the message read below is the second start's.
    gw_write(t.path("a", "stdout.txt"), "");

    GwProc *second = t.start("a", env);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(t.wait(second, 15000));
    EXPECT_EQ(GwTree::exit_code(second), 1);
    // The number is the process id of the first instance, the one that holds the directory, and
    // not that of the process that prints the line.
    const std::string said = "already running (pid " + std::to_string(first->pid) + ")";
    EXPECT_NE(gw_read(t.path("a", "stdout.txt")).find("fixture: " + said + "\n"), std::string::npos)
        << gw_read(t.path("a", "stdout.txt"));
    EXPECT_TRUE(wait_log(t, "a", " SRV [---------] " + said));

    struct stat st;
    ASSERT_EQ(stat(t.path("a", "running.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, marker_st.st_ino);
    EXPECT_EQ(gw_read(t.path("a", "running.tmp")), marker);
    ASSERT_EQ(stat((t.root + "/a.us").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, socket_st.st_ino);
    EXPECT_EQ(gw_read(t.path("a", "config.cfg")), conf);
    EXPECT_EQ(gw_read(t.path("a", "errors.json")), errors);
    EXPECT_FALSE(gw_exists(t.path("a", "logs/last_crash_log.txt")));

    // The first instance still answers on its socket and stops without a crash to report.
    GwClient c;
    ASSERT_TRUE(c.connect_unix(t.root + "/a.us", 5000));
    // The running instance reports crash 0, as it found no marker when it started.
    EXPECT_NE(c.call("i", gw_request("i", "info")).find("\"crash\":0"), std::string::npos);
    c.close();
    stop_clean(t, first);
    // An orderly stop takes the socket file away with it.
    EXPECT_FALSE(gw_exists(t.root + "/a.us"));
    EXPECT_EQ(log_text(t, "a").find("previous instance was crashed"), std::string::npos);
    // A further start after the refused one must find the directory in order, with no marker left
    // behind that would count as a crash.
    GwProc *next = start_running(t, "a", env);
    ASSERT_NE(next, nullptr);
    stop_clean(t, next);
    EXPECT_NE(hooks(t, "a").find("free crash=0\n"), std::string::npos);
    EXPECT_EQ(log_text(t, "a").find("previous instance was crashed"), std::string::npos);
}

// ---- start-up and stop --------------------------------------------------------------------

TEST(ServiceStart, TcpPortThatIsNoPortNumberStopsTheStart) {
    for (const char *value : {"abc", "0", "8024x", "99999", "-5", ""}) {
        SCOPED_TRACE(value);
        GwTree t;
        t.add_service("a", fixture);
        // The listener is switched on here because that decides the outcome: with it on a bad
        // value ends the start, and with it off the service runs.
        gw_write(t.path("a", "config.cfg"),
                 std::string("listen_tcp_port=1\ntcp_port=") + value + "\nlogger_enabled=1\nlogger_print=0\n");
        GwProc *p = t.start("a", {"FX_NO_HOOKS=1", "FX_TCP_PORT=18008"});
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(t.wait(p, 15000));
        EXPECT_EQ(GwTree::exit_code(p), 1);
        // One text is expected in two places, behind the service's name on the output and behind
        // the SRV channel in the log.
        const std::string line =
            std::string("\"tcp_port\" value \"") + value + "\" is not a port number from 1 to 65535: stop";
        EXPECT_NE(gw_read(t.path("a", "stdout.txt")).find("fixture: " + line + "\n"), std::string::npos)
            << gw_read(t.path("a", "stdout.txt"));
        EXPECT_NE(log_text(t, "a").find(" SRV [---------] " + line), std::string::npos) << log_text(t, "a");
        // The start ends before it tries to listen, so no line about listening is in the log.
        EXPECT_EQ(log_text(t, "a").find("listen tcp port"), std::string::npos);
        // An orderly stop: the marker is gone, the value stays as it was written.
        EXPECT_FALSE(gw_exists(t.path("a", "running.tmp")));
        // The newline in the search text matters for the empty value, where "tcp_port=" alone
        // would match any value. The line "listen_tcp_port=1" also contains "tcp_port=", but its 1
        // is none of the values tried.
        EXPECT_NE(gw_read(t.path("a", "config.cfg")).find(std::string("tcp_port=") + value + "\n"), std::string::npos);
    }
    // With the listener off the value is only logged.
    GwTree t;
    t.add_service("a", fixture);
    gw_write(t.path("a", "config.cfg"), "tcp_port=8024x\nlogger_enabled=1\nlogger_print=0\n");
    // listen_tcp_port is not in the file, so its default of 0 applies and the loop is reached.
    GwProc *p = start_running(t, "a", {"FX_NO_HOOKS=1", "FX_TCP_PORT=18008"});
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(wait_log(t, "a", "\"tcp_port\" value \"8024x\" is not a port number from 1 to 65535"));
    stop_clean(t, p);
}

// A unix socket that cannot be listened on ends the start with its path and the reason, and exit
// status 1, as a TCP port in use does. The read-only causes are made in a private mount namespace
// of this test: the tree's directory "run" bind-mounted read-only over itself (the service enters
// it after the mount, as it starts in the tree). A stale socket file where it can be replaced is
// no cause.
TEST(ServiceStart, UnixSocketThatCannotBeListenedOnStopsTheStart) {
    // The new namespace holds for the test process from here on, and the services it starts
    // inherit it and see the same mounts. Marking every mount private keeps the ones made below
    // from spreading to the rest of the system. Without the rights for this the test is skipped.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
    enum Left { NOTHING, STALE_SOCKET, PLAIN_FILE };
    struct Case {
        const char *name;
        std::string socket;  // "unix_socket", relative to the tree
        Left left;           // what the path holds before the start
        bool read_only;      // "run" is mounted read-only
        const char *reason;  // nullptr: the service runs
    };
    // The reasons are the system's own texts for the errors. The long path has 4 + 110 + 3 = 117
    // characters, while a Linux unix socket address has room for 108 bytes including the closing
    // zero. The last case has the same stale file as the first but a writable directory, and there
    // the start must succeed.
    const Case cases[] = {
        {"stale socket file that cannot be removed", "run/fx.us", STALE_SOCKET, true, "Read-only file system"},
        {"directory that cannot be written", "run/fx.us", NOTHING, true, "Read-only file system"},
        {"missing directory", "absent/fx.us", NOTHING, false, "No such file or directory"},
        {"path too long", "run/" + std::string(110, 'x') + ".us", NOTHING, false, "File name too long"},
        {"a file that is not a socket", "run/fx.us", PLAIN_FILE, false, "File exists"},
        {"stale socket file that can be replaced", "run/fx.us", STALE_SOCKET, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GwTree t;
        t.add_service("a", fixture);
        gw_write(t.path("a", "config.cfg"), "logger_enabled=1\nlogger_print=0\n");
        const std::string run = t.root + "/run", path = t.root + "/" + c.socket;
        ASSERT_EQ(mkdir(run.c_str(), 0750), 0);
        if (c.left == PLAIN_FILE) {
            ASSERT_TRUE(gw_write(path, "not a socket"));
        }
        if (c.left == STALE_SOCKET) {  // bound, then closed: the file stays without a listener
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            // The path under the tree has to fit into sun_path, as snprintf cuts a longer one and
            // bind would then create a file under another name.
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
            ASSERT_EQ(bind(fd, (sockaddr *)&sa, sizeof sa), 0) << strerror(errno);
            close(fd);
        }
        // The destructor runs at the end of each turn, also after continue or a failed ASSERT,
        // which returns from the test. Declared after the tree, it is destroyed before it, so the
        // directory is no longer read-only when the tree goes. MNT_DETACH works even while a
        // process still uses the mount.
        struct Unmount {
            std::string dir;
            ~Unmount() {
                if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
            }
        } unmount;
        if (c.read_only) {
            // Two calls are needed: Linux ignores the read-only flag when a bind mount is made, so
            // the mount is made first and then remounted with MS_RDONLY.
            ASSERT_EQ(mount(run.c_str(), run.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
            // Set between the two calls, so the first mount is undone even if the remount fails.
            unmount.dir = run;
            ASSERT_EQ(mount(nullptr, run.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                << strerror(errno);
        }
        const std::vector<std::string> env = {"FX_NO_HOOKS=1", "FX_UNIX=" + c.socket};
        if (!c.reason) {
            GwProc *p = start_running(t, "a", env);
            ASSERT_NE(p, nullptr) << gw_read(t.path("a", "stdout.txt"));
            // A connection that succeeds proves a live listener; the existence of the file would
            // not, since the stale one was there before.
            RawFd client(raw_unix_connect(path));
            EXPECT_TRUE(client) << "the socket does not take clients";
            stop_clean(t, p);
            continue;
        }
        GwProc *p = t.start("a", env);
        ASSERT_NE(p, nullptr);
        // A service that is still running after ten seconds is recorded as a failure, and the loop
        // moves on to the remaining cases, which an ASSERT would cut off.
        if (!t.wait(p, 10000)) {
            ADD_FAILURE() << "the start went on without its unix socket";
            continue;
        }
        EXPECT_EQ(GwTree::exit_code(p), 1);
        const std::string line = "listen unix socket " + c.socket + ": " + c.reason + ": stop";
        EXPECT_NE(gw_read(t.path("a", "stdout.txt")).find("fixture: " + line + "\n"), std::string::npos)
            << gw_read(t.path("a", "stdout.txt"));
        EXPECT_NE(log_text(t, "a").find(" SRV [---------] " + line), std::string::npos) << log_text(t, "a");
        // The log must not hold the start line: the socket is tried before the service counts as
        // started.
        EXPECT_EQ(log_text(t, "a").find("] start"), std::string::npos);
        EXPECT_FALSE(gw_exists(t.path("a", "running.tmp")));
        // What the path held stays as it was.
        struct stat st;
        // A file that was there is still there, and where there was nothing the failed start has
        // created nothing.
        EXPECT_EQ(lstat(path.c_str(), &st) == 0, c.left != NOTHING);
    }
}

// ---- start-up and stop --------------------------------------------------------------------

TEST(ServiceStop, HooksRunInOrderAndTheLogShowsTheSteps) {
    GwTree t;
    t.add_service("a", fixture);
    gw_write(t.path("a", "config.cfg"), "logger_enabled=1\nlogger_print=0\n");
    GwProc *p = start_running(t, "a");
    ASSERT_NE(p, nullptr);
    stop_clean(t, p);
    EXPECT_EQ(hooks(t, "a"),
              "config\nconflog\ninit\nparams poll=100 timeout=10000 keepalive=30000\nstart\n"
              "poll\nexit\nstop\nfree crash=0\nreturned\n");
    std::vector<std::string> ls = gw_lines(log_text(t, "a"));
    std::vector<std::string> msgs;
    // The first 20 characters of a log line vary from run to run and are cut off; the rest begins
    // with the blank before the channel name. Shorter lines, such as the empty one that opens the
    // log, are kept whole.
    for (const std::string &l : ls) msgs.push_back(l.size() > 20 ? l.substr(20) : l);
    std::vector<std::string> want = {"",
                                     " SRV [---------] init",
                                     " SRV [---------] start",
                                     " APP [---------] app line 7",
                                     " SRV [---------] stop",
                                     " SRV [---------] free",
                                     " SRV [---------] exit"};
    // Lines of other channels are passed over, so the comparison holds for the SRV and APP lines
    // and the empty one.
    std::vector<std::string> got;
    for (const std::string &m : msgs)
        if (m.empty() || m.find(" SRV ") == 0 || m.find(" APP ") == 0) got.push_back(m);
    EXPECT_EQ(got, want) << log_text(t, "a");
    // The empty line is CR LF alone.
    EXPECT_EQ(log_text(t, "a").rfind("\r\n", 0), 0u);
}

// Turning off log_srv must silence the SRV lines and leave the APP lines alone. The long
// application line is cut at a length that logger_maxline=1000 does not raise.
TEST(ServiceStop, LongLinesAreCutAndSwitchedOffChannelsStaySilent) {
    GwTree t;
    t.add_service("a", fixture);
    gw_write(t.path("a", "config.cfg"), "logger_enabled=1\nlogger_print=0\nlogger_maxline=1000\nlog_srv=0\n");
    GwProc *p = start_running(t, "a", {"FX_LONG_APP_LINE=1"});
    ASSERT_NE(p, nullptr);
    stop_clean(t, p);
    std::string log = log_text(t, "a");
    EXPECT_EQ(log.find(" SRV "), std::string::npos) << log;
    std::vector<std::string> ls = gw_lines(log);
    // Without this flag the test would pass when no long line was logged at all, since the loop
    // would then check nothing.
    bool found = false;
    for (const std::string &l : ls) {
        if (l.find(" APP [---------] xxxx") == std::string::npos) continue;
        found = true;
        // 255 characters remain after the 20 of the prefix. The text " APP [---------] " takes 17
        // of them, which leaves 238 for the message itself.
        EXPECT_EQ(l.size() - 20, 255u);
    }
    EXPECT_TRUE(found) << log;
}

TEST(ServiceStop, ServiceExitKeepsServingDuringTheExitDelay) {
    GwTree t;
    t.add_service("a", fixture);
    // No signal is sent: the fixture asks for its own exit, and the service has to go on turning
    // its loop for the 1500 ms of delay before it stops.
    GwProc *p = t.start("a", {"FX_EXIT_AFTER_MS=50", "FX_DELAY_EXIT=1500"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(t.wait(p, 15000));
    EXPECT_EQ(GwTree::exit_code(p), 0);
    std::string h = hooks(t, "a");
    EXPECT_EQ(gw_count(h, "exit at="), 1) << h;
    // A poll recorded after the exit hook shows that the loop was still turning and not just
    // sleeping through the delay.
    EXPECT_NE(h.find("poll after exit\n"), std::string::npos) << h;
    unsigned long at_exit = 0, at_stop = 0;
    size_t e = h.find("exit at="), s = h.find("stop at=");
    ASSERT_NE(e, std::string::npos);
    ASSERT_NE(s, std::string::npos);
    // Both labels, "exit at=" and "stop at=", are 8 characters long, and strtoul stops at the
    // first character after the digits.
    at_exit = strtoul(h.c_str() + e + 8, nullptr, 10);
    at_stop = strtoul(h.c_str() + s + 8, nullptr, 10);
    // With exit at 1000 and stop at 2510 the difference is 1510 and passes. The numbers are
    // unsigned, so a stop before the exit would wrap to a huge value and fail the upper limit,
    // which is set wide for slow machines.
    EXPECT_GE(at_stop - at_exit, 1500u);
    EXPECT_LT(at_stop - at_exit, 6000u);
    EXPECT_FALSE(gw_exists(t.path("a", "running.tmp")));
}

TEST(ServiceStop, StopSignalDuringStartUpIsHonouredAtTheFirstTurn) {
    GwTree t;
    t.add_service("a", fixture);
    // The init hook sleeps for 1500 ms, which opens a window for the signal before the loop has
    // begun.
    GwProc *p = t.start("a", {"FX_INIT_SLEEP_MS=1500"});
    ASSERT_NE(p, nullptr);
    // The file appears once the init hook has begun, so the signal falls into its sleep. A signal
    // sent straight after the start could arrive before the service is ready to handle it.
    ASSERT_TRUE(gw_wait_for([&] { return gw_exists(t.path("a", "init.started")); }, 10000));
    kill(p->pid, SIGTERM);
    ASSERT_TRUE(t.wait(p, 15000));
    EXPECT_EQ(GwTree::exit_code(p), 0);
    std::string h = hooks(t, "a");
    EXPECT_NE(h.find("init\n"), std::string::npos);
    // The start-up is not broken off half-way: the start hook still runs, and the normal stop
    // sequence follows with status 0.
    EXPECT_NE(h.find("start\n"), std::string::npos);
    EXPECT_NE(h.find("free crash=0\nreturned\n"), std::string::npos) << h;
    EXPECT_FALSE(gw_exists(t.path("a", "running.tmp")));
    // No false crash report at the next start.
    p = start_running(t, "a");
    ASSERT_NE(p, nullptr);
    stop_clean(t, p);
    EXPECT_NE(hooks(t, "a").find("free crash=0\n"), std::string::npos);
}

// The init hook asks for an exit with status 3, and the process must end with that status. The
// loop and the start hook are not reached, yet the free hook runs with crash=0 and the marker
// goes.
TEST(ServiceStop, FailedStartStillRunsTheFreeHookAndRemovesTheMarker) {
    GwTree t;
    t.add_service("a", fixture);
    GwProc *p = t.start("a", {"FX_INIT_EXIT=3"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(t.wait(p, 15000));
    EXPECT_EQ(GwTree::exit_code(p), 3);
    std::string h = hooks(t, "a");
    // The search text spans three lines, so nothing may come between init, the parameters and
    // free.
    EXPECT_NE(h.find("init\nparams poll=100 timeout=10000 keepalive=30000\nfree crash=0\n"), std::string::npos) << h;
    EXPECT_EQ(h.find("start"), std::string::npos);
    EXPECT_FALSE(gw_exists(t.path("a", "running.tmp")));
}

// A disabled service reads its settings, makes its marker and then waits for SIGTERM, without
// running the init hook, opening a listener or writing errors.json.
TEST(ServiceStop, DisabledServiceWaitsForTheSignalAndExits) {
    GwTree t;
    t.add_service("a", fixture);
    gw_write(t.path("a", "config.cfg"), "enabled=0\nlogger_enabled=1\nlogger_print=0\n");
    // start is used since the loop that start_running waits for does not run here. Both listeners
    // are asked for, to show that "enabled=0" outweighs them.
    GwProc *p = t.start("a", {"FX_UNIX=fx.us", "FX_TCP_PORT=18008", "FX_LISTEN_TCP=1"});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(wait_log(t, "a", " SRV [---------] disabled"));
    EXPECT_TRUE(gw_exists(t.path("a", "running.tmp")));
    EXPECT_FALSE(gw_exists(t.root + "/fx.us"));
    stop_clean(t, p);
    // The whole record: config, conflog and free. The init, start and stop hooks are absent.
    EXPECT_EQ(hooks(t, "a"), "config\nconflog\nfree crash=0\n");
    EXPECT_FALSE(gw_exists(t.path("a", "running.tmp")));
    EXPECT_FALSE(gw_exists(t.path("a", "errors.json")));
    std::string log = log_text(t, "a");
    EXPECT_NE(log.find(" SRV [---------] free"), std::string::npos);
    EXPECT_NE(log.find(" SRV [---------] exit"), std::string::npos);
    EXPECT_EQ(log.find(" SRV [---------] start"), std::string::npos);
}

// ---- processor and priority ---------------------------------------------------------------

TEST(ServicePriority, CpuCoreOnePinsToCoreZeroAndABadCoreIsLogged) {
    struct Case {
        const char *cfg;
        const char *line;
        bool pinned;
    };
    // Just past what a cpu_set_t can describe: CPU_SETSIZE is 1024 in glibc, which makes the
    // number 1029, a core that no affinity mask of this type can name.
    std::string bad = "cpu_core=" + std::to_string(CPU_SETSIZE + 5) + "\n";
    std::string bad_line = "attach process to cpu core #" + std::to_string(CPU_SETSIZE + 5) + " - error";
    // The second case points into the two strings above, so they must stay alive and unchanged for
    // as long as the cases are used.
    std::vector<Case> cases = {{"cpu_core=1\n", "attach process to cpu core #1 - ok", true},
                               {bad.c_str(), bad_line.c_str(), false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cfg);
        GwTree t;
        t.add_service("a", fixture);
        gw_write(t.path("a", "config.cfg"), std::string(c.cfg) + "logger_enabled=1\nlogger_print=0\n");
        GwProc *p = start_running(t, "a", {"FX_NO_HOOKS=1"});
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(wait_log(t, "a", c.line)) << log_text(t, "a");
        cpu_set_t set;
        CPU_ZERO(&set);
        // The mask is asked of the kernel for the running process, so the "ok" in the log is
        // checked against what really holds.
        ASSERT_EQ(sched_getaffinity(p->pid, sizeof set, &set), 0);
        if (c.pinned) {
            EXPECT_EQ(CPU_COUNT(&set), 1);
            // The setting counts cores from 1 and the system from 0, so cpu_core=1 means processor
            // 0.
            EXPECT_TRUE(CPU_ISSET(0, &set));
        }
        stop_clean(t, p);
    }
}

// Real-time scheduling needs rights that the test may not have, so both outcomes are accepted, as
// long as the log states the one that happened.
TEST(ServicePriority, HighPriorityIsSetOrTheRefusalLogged) {
    GwTree t;
    t.add_service("a", fixture);
    gw_write(t.path("a", "config.cfg"), "high_priority=1\nlogger_enabled=1\nlogger_print=0\n");
    GwProc *p = start_running(t, "a", {"FX_NO_HOOKS=1"});
    ASSERT_NE(p, nullptr);
    // The common beginning of both messages, so the wait ends with either outcome.
    ASSERT_TRUE(wait_log(t, "a", "set high priority - "));
    std::string log = log_text(t, "a");
    if (log.find("set high priority - ok") != std::string::npos) {
        EXPECT_EQ(sched_getscheduler(p->pid), SCHED_FIFO);
        sched_param sp;
        ASSERT_EQ(sched_getparam(p->pid, &sp), 0);
        // 99 is the highest priority that Linux gives to SCHED_FIFO.
        EXPECT_EQ(sp.sched_priority, 99);
    } else {
        EXPECT_NE(log.find("set high priority - error: "), std::string::npos) << log;
    }
    stop_clean(t, p);
}
