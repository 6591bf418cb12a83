// The console modes of the setup service as a process: the first-run wizard driven on a
// pseudo-terminal (turns, defaults, repeat, "already configured", end of input, stop keys and
// signals) and the password reset (question, "-y", the printed password checked against the
// three saved credentials), with translations taken from "lang.json".
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>

#include <set>

#include "console.h"
#include "gwterm.h"
#include "test_keystead.h"

namespace {

const char *const kLangEn =
    R"({"en":{"resetpassword":"Reset the password?","savemacpass":"Write these down:","mac":"MAC: ",)"
    R"("password":"Password: ","already_configured":"Already configured.","welcome":"Welcome!",)"
    R"("welcome_comment":"Answer a few questions.","continue":"Press Enter...",)"
    R"("param_connect_server":"Use the cloud?","param_server_host":"Server host",)"
    R"("param_server_port":"Server port","param_server_ssl_enabled":"Use TLS?",)"
    R"("param_server_check_cert":"Check the certificate?","repeat":"Are the answers final?",)"
    R"("webinterface":"Web interface on port %u:","fin":"Done. Press Enter."},)"
    R"("de":{"welcome":"Willkommen!","welcome":"second text of a key"}})";

const std::string kMac = "0A:1B:2C:3D:4E:5F";

std::string frame(const char *end = "\n") { return "\n" + std::string(79, '=') + end; }

std::string rule() {
    std::string r;
    for (int i = 0; i < 40; i++) r += i ? " -" : "-";
    return r;
}

// The host's IPv4 addresses other than 127.0.0.1 and 0.0.0.0.
std::set<std::string> local_ips() {
    std::set<std::string> out;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &((struct sockaddr_in *)i->ifa_addr)->sin_addr, buf, sizeof buf);
        std::string ip = buf;
        if (ip != "127.0.0.1" && ip != "0.0.0.0") out.insert(ip);
    }
    freeifaddrs(list);
    return out;
}

bool conf_commented(const std::string &text, const std::string &key) {
    for (const std::string &l : ks_lines(text))
        if (l.rfind("# " + key + "=", 0) == 0) return true;
    return false;
}

// A gateway tree holding the setup service, its translations and logo, and the gateway's MAC.
struct Console {
    GwTree t;
    Console(const char *lang_json = kLangEn) {
        t.add_service("keystead", ks_binary);
        mkdir(t.dir("gateway").c_str(), 0750);
        gw_write(t.path("gateway", "config.cfg"), "MAC=" + kMac + "\n");
        if (lang_json) gw_write(ks("lang.json"), lang_json);
        gw_write(ks("logo.txt"), "LOGO 1\nLOGO 2\n");
    }
    std::string ks(const std::string &f) const { return t.path("keystead", f); }
    std::string config() const { return gw_read(ks("config.cfg")); }
    int run(const std::vector<std::string> &args, const std::string *input, std::string *out,
            std::string *err = nullptr) {
        return gw_run(t, "keystead", args, input, out, err);
    }
};

// Checks the three saved credentials against the password.
void expect_credentials(const std::string &conf, const std::string &password, const std::string &mac = kMac) {
    ASSERT_EQ(password.size(), 8u);
    EXPECT_EQ(ks_conf_value(conf, "gateway_passhash"), ks_sha1_hex(mac + ":" + password));
    EXPECT_EQ(ks_conf_value(conf, "burrowlink_passhash"), ks_hmac256(BURROWLINK_SALT, password));
    EXPECT_EQ(ks_conf_value(conf, "burrowlink_passkey"), ks_passkey(password));
    // Key and message swapped give the passkey's digest, not the passhash.
    EXPECT_NE(ks_conf_value(conf, "burrowlink_passhash"), ks_hmac256(password, BURROWLINK_SALT));
}

// The links block: the "webinterface" text, one link per local address.
void expect_links(const std::string &block, const std::string &heading, int port) {
    std::vector<std::string> lines = ks_lines(block);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], heading);
    std::set<std::string> links(lines.begin() + 1, lines.end());
    std::set<std::string> want;
    for (const std::string &ip : local_ips()) want.insert("http://" + ip + ":" + std::to_string(port));
    EXPECT_EQ(links, want);
}

// The text between "Password: " and the end of its line in the terminal's output.
std::string password_from(GwTerm &term) {
    if (!term.expect("Password: ")) return "";
    size_t start = term.mark;
    if (!term.expect("\n")) return "";
    return term.out.substr(start, term.mark - 1 - start);
}

// Answers one prompt with a default by pressing Enter and checks the echo over the prompt.
void accept_default(GwTerm &term, const std::string &prompt, const std::string &echo) {
    ASSERT_TRUE(term.expect(prompt)) << term.rest();
    term.send("\r");
    ASSERT_TRUE(term.expect("\n" CONSOLE_CLEAR_LINE + prompt + echo + "\n")) << term.rest();
}

void answer(GwTerm &term, const std::string &prompt, const std::string &typed) {
    ASSERT_TRUE(term.expect(prompt)) << term.rest();
    term.send(typed + "\r");
    ASSERT_TRUE(term.expect(typed + "\n")) << term.rest();
}

void welcome(GwTerm &term) {
    ASSERT_TRUE(term.expect(frame() + "\nLOGO 1\nLOGO 2\n" + frame() +
                            "\n\nWelcome!\nAnswer a few questions.\n\nPress Enter... "))
        << term.rest();
    term.send("\r");
    ASSERT_TRUE(term.expect("\n\n")) << term.rest();
}

// An output that refuses writes.
struct Sink {
    const char *name;
    bool pipe;            // a pipe whose reading end is closed; else "/dev/full"
    bool ignore_sigpipe;  // as under "trap '' PIPE"
    int error;            // what a write gets
};
const Sink kRefusingSinks[] = {{"a full device", false, false, ENOSPC},
                               {"a closed pipe", true, false, EPIPE},
                               {"a closed pipe, SIGPIPE ignored", true, true, EPIPE}};

// Runs the program with its standard output on the sink.
int run_into(GwTree &t, const Sink &sink, const std::vector<std::string> &args, const std::string *input,
             std::string *err) {
    int fd = -1;
    if (sink.pipe) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return -1;
        close(p[0]);
        fd = p[1];
    } else {
        fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    int rc = gw_run_to(t, "keystead", args, input, fd, sink.ignore_sigpipe, err);
    close(fd);
    return rc;
}

// The three credentials of a configuration text.
std::vector<std::string> credentials(const std::string &conf) {
    std::vector<std::string> out;
    for (const char *k : {"gateway_passhash", "burrowlink_passhash", "burrowlink_passkey"}) {
        bool found = false;
        std::string v = ks_conf_value(conf, k, &found);
        out.push_back(found ? v : "(none)");
    }
    return out;
}

}  // namespace

// One turn taking the defaults (the port 443 offers TLS with Yes), then the settings, the new
// password and the links.
TEST(KsConsole, WizardTurnWithDefaults) {
    Console c;
    GwTerm term;
    ASSERT_TRUE(term.start(c.t, "keystead", {"--setup"}));
    welcome(term);
    accept_default(term, "Use the cloud? [Y/n]: ", "Y");
    answer(term, "Server host [" KEYSTEAD_DEFAULT_SERVER_HOST "]: ", "my.server");
    accept_default(term, "Server port [443]: ", "443");
    accept_default(term, "Use TLS? [Y/n]: ", "Y");
    answer(term, "Check the certificate? [Y/n]: ", "n");
    ASSERT_TRUE(term.expect("\n"));
    accept_default(term, "Are the answers final? [Y/n]: ", "Y");
    ASSERT_TRUE(term.expect(frame("\n\n") + "Write these down:\n\n" + rule() + "\nMAC: " + kMac + "\n"));
    std::string password = password_from(term);
    ASSERT_TRUE(term.expect(rule() + "\n\n")) << term.rest();
    size_t links_at = term.mark;
    ASSERT_TRUE(term.expect("\nDone. Press Enter. ")) << term.rest();
    expect_links(term.out.substr(links_at, term.mark - links_at - strlen("\nDone. Press Enter. ")),
                 "Web interface on port 8008:", 8008);
    term.send("\r");
    EXPECT_EQ(term.finish(), 0);

    std::string conf = c.config();
    EXPECT_EQ(ks_conf_value(conf, "connect_server"), "1");
    EXPECT_EQ(ks_conf_value(conf, "server_host"), "my.server");
    EXPECT_EQ(ks_conf_value(conf, "server_port"), "443");
    EXPECT_EQ(ks_conf_value(conf, "server_ssl_enabled"), "1");
    EXPECT_EQ(ks_conf_value(conf, "server_check_cert"), "0");
    // The rebuild holds the runtime's keys too, and this program's defaults where no file had
    // a value: the web listener opens at the next start.
    EXPECT_EQ(ks_conf_value(conf, "listen_tcp_port"), "1");
    EXPECT_TRUE(conf_commented(conf, "allowed_ip"));
    for (const char *k : {"enabled", "poll_interval", "unix_socket", "logger_enabled", "log_data", "language",
                          "gateway_mac", "reboot_command", "var_list_size", "show_setup_form"}) {
        bool found = false;
        ks_conf_value(conf, k, &found);
        EXPECT_TRUE(found) << k;
    }
    EXPECT_EQ(ks_conf_value(conf, "gateway_mac"), kMac);
    expect_credentials(conf, password);
    EXPECT_TRUE(gw_exists(c.ks("config.default")));
}

// No at "repeat" shows the next turn with the values of the files, not the answers given; the
// TLS default follows the port, the certificate default the TLS answer; a number prompt asks
// again after "abc" and takes "-5"; No to the connection comments "server_host" out.
TEST(KsConsole, WizardRepeatStartsFromTheFiles) {
    Console c;
    gw_write(c.ks("config.default"), "server_host=preset.host\nserver_port=9000\nconnect_server=0\n");
    GwTerm term;
    ASSERT_TRUE(term.start(c.t, "keystead", {"-s"}));
    welcome(term);
    answer(term, "Use the cloud? [y/N]: ", "yes");
    answer(term, "Server host [preset.host]: ", "first.host");
    answer(term, "Server port [9000]: ", "abc");
    ASSERT_TRUE(term.expect(CONSOLE_CLEAR_LINE "Server port [9000]: ")) << term.rest();
    term.send("-5\r");
    ASSERT_TRUE(term.expect("-5\n"));
    answer(term, "Use TLS? [y/N]: ", "y");
    accept_default(term, "Check the certificate? [Y/n]: ", "Y");
    answer(term, "Are the answers final? [Y/n]: ", "n");

    welcome(term);
    answer(term, "Use the cloud? [y/N]: ", "Y");
    accept_default(term, "Server host [preset.host]: ", "preset.host");
    answer(term, "Server port [9000]: ", "8443");
    accept_default(term, "Use TLS? [y/N]: ", "N");
    accept_default(term, "Check the certificate? [y/N]: ", "N");
    answer(term, "Are the answers final? [Y/n]: ", "N");

    welcome(term);
    answer(term, "Use the cloud? [y/N]: ", "n");
    ASSERT_TRUE(term.expect("\n"));
    accept_default(term, "Are the answers final? [Y/n]: ", "Y");
    ASSERT_TRUE(term.expect("Done. Press Enter. ")) << term.rest();
    term.send("\r");
    EXPECT_EQ(term.finish(), 0);
    // One turn per answer of "repeat", no more.
    EXPECT_EQ(gw_count(term.out, "Welcome!"), 3);

    std::string conf = c.config();
    EXPECT_EQ(ks_conf_value(conf, "connect_server"), "0");
    bool found = true;
    ks_conf_value(conf, "server_host", &found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(conf_commented(conf, "server_host"));
    EXPECT_EQ(ks_conf_value(conf, "server_port"), "9000");
    EXPECT_EQ(ks_conf_value(gw_read(c.ks("config.default")), "server_host"), "preset.host");
}

// "show_setup_form"=0: no question; the configured connection stays on.
TEST(KsConsole, WizardWithoutQuestionsKeepsTheConnection) {
    Console c;
    gw_write(c.ks("config.default"), "show_setup_form=0\nconnect_server=1\nserver_host=kept.host\n");
    GwTerm term;
    ASSERT_TRUE(term.start(c.t, "keystead", {"--setup"}));
    ASSERT_TRUE(term.expect(frame() + "\nLOGO 1\nLOGO 2\n" + frame() + frame("\n\n") + "Write these down:\n"))
        << term.rest();
    std::string password = password_from(term);
    ASSERT_TRUE(term.expect("Done. Press Enter. ")) << term.rest();
    term.send("\r");
    EXPECT_EQ(term.finish(), 0);
    EXPECT_EQ(term.out.find("Welcome!"), std::string::npos);
    std::string conf = c.config();
    EXPECT_EQ(ks_conf_value(conf, "connect_server"), "1");
    EXPECT_EQ(ks_conf_value(conf, "server_host"), "kept.host");
    expect_credentials(conf, password);
}

// An existing "config.cfg": the text and the links, no question; the files are rebuilt with
// every key, values set by hand for the runtime's keys kept.
TEST(KsConsole, WizardOnAConfiguredGateway) {
    Console c;
    gw_write(c.ks("config.cfg"), "tcp_port=8123\npoll_interval=50\ngateway_passhash=abc\n");
    GwTerm term;
    ASSERT_TRUE(term.start(c.t, "keystead", {"-s"}));
    ASSERT_TRUE(term.expect("\nAlready configured.\n")) << term.rest();
    EXPECT_EQ(term.finish(), 0);
    std::string tail = term.out.substr(term.mark);
    ASSERT_GE(tail.size(), 1u);
    EXPECT_EQ(tail.back(), '\n');
    expect_links(tail.substr(0, tail.size() - 1), "Web interface on port 8123:", 8123);
    EXPECT_EQ(term.out.find("[Y/n]"), std::string::npos);
    std::string conf = c.config();
    EXPECT_EQ(ks_conf_value(conf, "poll_interval"), "50");
    EXPECT_EQ(ks_conf_value(conf, "gateway_passhash"), "abc");
    bool found = false;
    ks_conf_value(conf, "logger_maxfiles", &found);
    EXPECT_TRUE(found);
}

// The end of the standard input at a question ends the wizard with a message and status 1,
// nothing written.
TEST(KsConsole, WizardAtTheEndOfInput) {
    {
        Console c;
        std::string out, err;
        const std::string partial = "\ny\n";
        EXPECT_EQ(c.run({"--setup"}, nullptr, &out, &err), 1);
        EXPECT_NE(err.find("input ended"), std::string::npos) << err;
        EXPECT_EQ(c.run({"--setup"}, &partial, &out, &err), 1);
        EXPECT_NE(out.find("Server host ["), std::string::npos) << out;
        EXPECT_FALSE(gw_exists(c.ks("config.cfg")));
        EXPECT_FALSE(gw_exists(c.ks("config.default")));
    }
    // Answers that come all at once; the input ends at the last wait for Enter, after
    // everything was saved: a complete setup.
    {
        Console c;
        std::string out;
        const std::string all = "\n\nhost.one\n\n\n\n\n";
        EXPECT_EQ(c.run({"-s"}, &all, &out), 0) << out;
        EXPECT_EQ(ks_conf_value(c.config(), "server_host"), "host.one");
        EXPECT_EQ(ks_conf_value(c.config(), "server_ssl_enabled"), "1");
    }
}

// Ctrl-C, Ctrl-\ and SIGTERM while a question waits end the wizard with status 0 and a line
// feed, Ctrl-D (the end of the input) with status 1 and a message; nothing is written.
TEST(KsConsole, WizardStopKeysAndSignals) {
    struct Case {
        const char *what;
        const char *keys;
        int sig;
        int status;
    };
    const Case cases[] = {{"Ctrl-C", "\x03", 0, 0},
                          {"Ctrl-\\", "\x1c", 0, 0},
                          {"SIGTERM", nullptr, SIGTERM, 0},
                          {"Ctrl-D", "\x04", 0, 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Console c;
        GwTerm term;
        ASSERT_TRUE(term.start(c.t, "keystead", {"--setup"}));
        welcome(term);
        accept_default(term, "Use the cloud? [Y/n]: ", "Y");
        ASSERT_TRUE(term.expect("Server host ["));
        if (k.keys) term.send(k.keys);
        else kill(term.proc->pid, k.sig);
        EXPECT_EQ(term.finish(), k.status);
        EXPECT_EQ(term.out.back(), '\n');
        EXPECT_EQ(term.out.find("input ended") != std::string::npos, k.status == 1);
        EXPECT_FALSE(gw_exists(c.ks("config.cfg")));
        EXPECT_FALSE(gw_exists(c.ks("config.default")));
    }
    // At the wait for Enter after the welcome, too.
    Console c;
    GwTerm term;
    ASSERT_TRUE(term.start(c.t, "keystead", {"--setup"}));
    ASSERT_TRUE(term.expect("Press Enter... "));
    term.send("\x03");
    EXPECT_EQ(term.finish(), 0);
    EXPECT_FALSE(gw_exists(c.ks("config.cfg")));
}

// The reset asks first: "n", an empty line (default No) and the end of the input write nothing.
TEST(KsConsole, ResetDeclined) {
    Console c;
    const std::string before = "gateway_passhash=old\nlanguage=en\n";
    gw_write(c.ks("config.cfg"), before);
    for (const char *typed : {"n", "", "no thanks"}) {
        SCOPED_TRACE(typed);
        GwTerm term;
        ASSERT_TRUE(term.start(c.t, "keystead", {"--password"}));
        ASSERT_TRUE(term.expect("\nReset the password? [y/N]: ")) << term.rest();
        term.send(std::string(typed) + "\r");
        EXPECT_EQ(term.finish(), 0);
        EXPECT_EQ(term.out.find("Password: "), std::string::npos);
        EXPECT_EQ(c.config(), before);
    }
    std::string out;
    EXPECT_EQ(c.run({"-p"}, nullptr, &out), 0);
    EXPECT_EQ(out.find("Password: "), std::string::npos);
    EXPECT_EQ(c.config(), before);
    EXPECT_FALSE(gw_exists(c.ks("config.default")));
}

// "y" resets; a second argument other than "-y" still asks.
TEST(KsConsole, ResetConfirmed) {
    Console c;
    gw_write(c.ks("config.cfg"), "gateway_passhash=old\n");
    GwTerm term;
    ASSERT_TRUE(term.start(c.t, "keystead", {"-p", "x"}));
    answer(term, "Reset the password? [y/N]: ", "y");
    ASSERT_TRUE(term.expect("Write these down:\n\n" + rule() + "\nMAC: " + kMac + "\n")) << term.rest();
    std::string password = password_from(term);
    EXPECT_EQ(term.finish(), 0);
    expect_credentials(c.config(), password);
}

// "-p -y": no question; exactly the block; the credentials verify. In a directory without
// configuration files the reset writes them whole, as a service start would.
TEST(KsConsole, ResetWithoutQuestion) {
    Console c;
    std::string out, err;
    ASSERT_EQ(c.run({"-p", "-y"}, nullptr, &out, &err), 0) << err;
    std::vector<std::string> lines = ks_lines(out);
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_EQ(lines[0], "Write these down:");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], rule());
    EXPECT_EQ(lines[2].size(), 79u);
    EXPECT_EQ(lines[3], "MAC: " + kMac);
    ASSERT_EQ(lines[4].rfind("Password: ", 0), 0u);
    std::string password = lines[4].substr(10);
    EXPECT_EQ(lines[5], rule());
    EXPECT_EQ(out.back(), '\n');
    const std::string conf = c.config();
    expect_credentials(conf, password);
    EXPECT_EQ(ks_conf_value(conf, "listen_tcp_port"), "1");
    bool found = false;
    ks_conf_value(conf, "enabled", &found);
    EXPECT_TRUE(found);
    ks_conf_value(conf, "server_port", &found);
    EXPECT_TRUE(found);
    EXPECT_TRUE(gw_exists(c.ks("config.default")));

    // Another run draws another password.
    std::string out2;
    ASSERT_EQ(c.run({"--password", "-y"}, nullptr, &out2), 0);
    std::string password2 = ks_lines(out2)[4].substr(10);
    EXPECT_NE(password2, password);
    expect_credentials(c.config(), password2);
    // The MAC of "config.cfg" wins over the gateway's.
    gw_write(c.ks("config.cfg"), "gateway_mac=AA:BB\n");
    ASSERT_EQ(c.run({"-p", "-y"}, nullptr, &out2), 0);
    expect_credentials(c.config(), ks_lines(out2)[4].substr(10), "AA:BB");
}

// Translations: a "lang.json" without the configured language uses its first one; a chosen
// language lacking keys prints the key names; no file prints only key names; placeholders in
// texts are filled by the program ("%n" and runs of "%s" cannot reach printf).
TEST(KsConsole, Translations) {
    {
        Console c;  // "language" is "ru" by default, which the file does not hold
        std::string out;
        ASSERT_EQ(c.run({"-p", "-y"}, nullptr, &out), 0);
        EXPECT_EQ(ks_lines(out)[0], "Write these down:");
    }
    {
        Console c;
        gw_write(c.ks("config.cfg"), "language=de\n");
        std::string out;
        ASSERT_EQ(c.run({"-p", "-y"}, nullptr, &out), 0);
        EXPECT_EQ(ks_lines(out)[0], "savemacpass");
        EXPECT_EQ(ks_lines(out)[3], "mac" + kMac);
    }
    {
        Console c(nullptr);
        gw_write(c.ks("config.cfg"), "tcp_port=8008\n");
        std::string out;
        ASSERT_EQ(c.run({"-s"}, nullptr, &out), 0);
        EXPECT_EQ(ks_lines(out)[1], "already_configured");
        EXPECT_EQ(ks_lines(out)[2], "webinterface");
    }
    {
        Console c(R"({"xx":{"already_configured":"%n%s%s%s%n %x","webinterface":"%n%s%s%s port %u %% %"}})");
        gw_write(c.ks("config.cfg"), "tcp_port=8008\n");
        std::string out;
        ASSERT_EQ(c.run({"-s"}, nullptr, &out), 0);
        EXPECT_EQ(ks_lines(out)[1], "%n%s%s%s%n %x");
        EXPECT_EQ(ks_lines(out)[2], "%n8008 port  % %");
    }
    {
        Console c(R"({"en":{"welcome":"%n%n%s%s%s%s","repeat":"%s%s%n"}})");
        std::string out;
        const std::string input = "\nn\n\n\n";
        ASSERT_EQ(c.run({"-s"}, &input, &out), 0);
        EXPECT_NE(out.find("\n%n%n%s%s%s%s\n"), std::string::npos) << out;
        EXPECT_NE(out.find("%s%s%n [Y/n]: "), std::string::npos) << out;
    }
}

// A "config.cfg" that cannot be written (the program runs as an unprivileged user in a
// directory it may not write): the reset says so and ends with status 1, the file as it was.
// A partial file fails at its rebuild, before any password is shown; complete files (from an
// earlier reset) fail only at the store, after the password was shown, and the line says so.
TEST(KsConsole, ResetThatCannotBeSaved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    for (bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete files" : "a partial config.cfg");
        Console c;
        gw_write(c.ks("config.cfg"), "language=en\n");
        ASSERT_TRUE(c.t.run_as(65534));
        std::string out, err;
        if (complete) {
            ASSERT_EQ(c.run({"-p", "-y"}, nullptr, &out, &err), 0) << err;
        }
        const std::string before = c.config();
        ASSERT_EQ(chown(c.t.dir("keystead").c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(c.t.dir("keystead").c_str(), 0755), 0);
        EXPECT_EQ(c.run({"-p", "-y"}, nullptr, &out, &err), 1);
        EXPECT_EQ(out.find("Password: ") != std::string::npos, complete) << out;
        EXPECT_EQ(err,
                  std::string("keystead: config.cfg could not be written (Permission denied): the password is "
                              "unchanged") +
                      (complete ? " (the one shown was not stored)" : "") + "\n");
        EXPECT_EQ(c.config(), before);
    }
}

// A settings file that is there but cannot be read (left root-only by an earlier run as root,
// read by the program run as an unprivileged user; a directory in its place) is never replaced:
// the reset and the wizard name it with the reason, print no password, write nothing and end
// with status 1.
TEST(KsConsole, SettingsThatCannotBeReadAreLeftAsTheyAre) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *file;
        bool as_user;  // root-only file read as an unprivileged user, else a directory
        const char *outcome;
    } cases[] = {
        {"reset, config.cfg", {"-p", "-y"}, "config.cfg", true, "the password is unchanged"},
        {"reset, config.default", {"-p", "-y"}, "config.default", true, "the password is unchanged"},
        {"reset, a directory", {"-p", "-y"}, "config.cfg", false, "the password is unchanged"},
        {"wizard on a configured gateway", {"--setup"}, "config.cfg", true, "nothing is written"},
        {"wizard, config.default", {"--setup"}, "config.default", true, "nothing is written"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.as_user && geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
        Console c;
        const std::string path = c.ks(k.file);
        const std::string mine = "language=en\ngateway_passhash=0123\n# my note\n";
        if (k.as_user) {
            ASSERT_TRUE(c.t.run_as(65534));
            ASSERT_TRUE(gw_write(path, mine));
            ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        } else {
            ASSERT_EQ(mkdir(path.c_str(), 0750), 0);
        }
        std::string out, err;
        const std::string enter = "\n";
        EXPECT_EQ(c.run(k.args, &enter, &out, &err), 1);
        EXPECT_EQ(out.find("Password: "), std::string::npos) << out;
        EXPECT_EQ(err,
                  "keystead: " + path + " cannot be read: " + (k.as_user ? "Permission denied" : "Is a directory") +
                      ": " + k.outcome + "\n");
        if (k.as_user) {
            EXPECT_EQ(gw_read(path), mine);
        }
        const std::string other = c.ks(std::string(k.file) == "config.cfg" ? "config.default" : "config.cfg");
        EXPECT_FALSE(gw_exists(other));
    }
}

// A new password that cannot be shown (a full device, a closed pipe, with SIGPIPE ignored or
// not) is never stored: the reset and the wizard say why and end with status 1, the old
// credentials stay. The wizard still saves its answers; a fresh tree keeps the default password.
TEST(KsConsole, PasswordThatCannotBeShownIsNotStored) {
    const std::string old_conf = "language=en\ngateway_passhash=" + ks_sha1_hex(kMac + ":oldpass1") +
        "\nburrowlink_passhash=" + ks_hmac256(BURROWLINK_SALT, "oldpass1") +
        "\nburrowlink_passkey=" + ks_passkey("oldpass1") + "\n";
    const std::string answers = "\n\nhost.example\n\n\n\n\n\n";
    for (const Sink &sink : kRefusingSinks) {
        SCOPED_TRACE(sink.name);
        const std::string why = "keystead: the new password could not be shown (" + std::string(strerror(sink.error)) +
            "): the password is unchanged\n";
        {
            Console c;
            gw_write(c.ks("config.cfg"), old_conf);
            std::string err;
            EXPECT_EQ(run_into(c.t, sink, {"-p", "-y"}, nullptr, &err), 1);
            EXPECT_EQ(err, why);
            EXPECT_EQ(credentials(c.config()), credentials(old_conf));
        }
        {
            Console c;
            std::string err;
            EXPECT_EQ(run_into(c.t, sink, {"--setup"}, &answers, &err), 1);
            EXPECT_EQ(err, why);
            const std::string conf = c.config();
            EXPECT_EQ(ks_conf_value(conf, "server_host"), "host.example");
            EXPECT_EQ(credentials(conf),
                      std::vector<std::string>({ks_sha1_hex(kMac + ":" + KEYSTEAD_DEFAULT_PASSWORD), "(none)", "0"}));
        }
    }
}

// The password the reset prints logs in at the web interface, the one before it no longer does;
// after a reset that could not show its password, the old one still logs in.
TEST(KsConsole, ThePrintedPasswordLogsIn) {
    KsTree k;
    k.prepare();
    auto port_answers = [&] {
        int f = raw_tcp_connect(k.port);
        if (f >= 0) close(f);
        return f >= 0;
    };
    auto start_service = [&] {
        k.ks = k.t.start("keystead");
        return k.ks && gw_wait_for(port_answers, 10000);
    };
    auto logs_in = [&](const std::string &hash) {
        HttpReply r = k.post("/", "password=" + hash);
        EXPECT_TRUE(r.ok);
        return r.status == 303;
    };
    std::string err;
    ASSERT_EQ(run_into(k.t, kRefusingSinks[0], {"-p", "-y"}, nullptr, &err), 1) << err;
    ASSERT_TRUE(k.start());
    EXPECT_TRUE(logs_in(k.hash));
    ASSERT_TRUE(k.t.stop(k.ks));

    std::string out;
    ASSERT_EQ(gw_run(k.t, "keystead", {"-p", "-y"}, nullptr, &out, &err), 0) << err;
    std::vector<std::string> lines = ks_lines(out);
    ASSERT_EQ(lines.size(), 6u) << out;
    ASSERT_EQ(lines[4].rfind("password", 0), 0u) << out;  // the key's name: no "lang.json" here
    const std::string password = lines[4].substr(strlen("password"));
    ASSERT_TRUE(start_service());
    EXPECT_TRUE(logs_in(ks_sha1_hex(k.mac + ":" + password)));
    EXPECT_FALSE(logs_in(k.hash));
}
