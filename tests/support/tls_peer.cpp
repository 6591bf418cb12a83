#include "tls_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string temp_file(const char *what) {
    char tmpl[64];
    snprintf(tmpl, sizeof tmpl, "/tmp/ossl-%s-XXXXXX", what);
    int fd = mkstemp(tmpl);
    if (fd < 0) return "";
    close(fd);
    return tmpl;
}

// Forks `openssl args` with the given standard input and output descriptors and standard error
// (and output, when out_fd is -1) to err_path. Returns the pid, -1 on failure.
pid_t spawn(const std::vector<std::string> &args, int in_fd, int out_fd, const std::string &err_path) {
    std::vector<std::string> argv_s = {"openssl"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    else if (err >= 0) dup2(err, 1);
    if (err >= 0) dup2(err, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvp("openssl", argv.data());
    _exit(127);
}

bool reap(pid_t pid, int *status, bool block) {
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, block ? 0 : WNOHANG);
        if (r == pid) {
            *status = st;
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        return r < 0;  // not our child any more: count it as ended
    }
}

}  // namespace

OsslProc::~OsslProc() {
    kill9();
    fd.reset();
    if (!err_path.empty()) unlink(err_path.c_str());
}

bool OsslProc::start(const std::vector<std::string> &args) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    fcntl(sv[1], F_SETFD, FD_CLOEXEC);
    if (err_path.empty()) err_path = temp_file("err");
    pid = spawn(args, sv[1], sv[1], err_path);
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        return false;
    }
    fd.reset(sv[0]);
    ended = false;
    return true;
}

bool OsslProc::alive() {
    if (pid < 0 || ended) return false;
    if (reap(pid, &status, false)) {
        ended = true;
        return false;
    }
    return true;
}

bool OsslProc::wait(int timeout_ms, const std::function<void()> &pump) {
    int64_t end = now_ms() + timeout_ms;
    while (alive()) {
        if (now_ms() >= end) return false;
        if (pump) pump();
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void OsslProc::kill9() {
    if (pid < 0 || ended) return;
    kill(pid, SIGKILL);
    reap(pid, &status, true);
    ended = true;
}

std::string OsslProc::err() const { return err_path.empty() ? "" : slurp(err_path); }

int OsslProc::exit_code() const { return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool ossl_client(OsslProc *p, uint16_t port, const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"s_client", "-connect",    "127.0.0.1:" + std::to_string(port),
                                     "-quiet",   "-no_ign_eof", "-nocommands"};
    args.insert(args.end(), extra.begin(), extra.end());
    return p->start(args);
}

bool ossl_server(OsslProc *p, uint16_t port, const std::string &cert, const std::string &key,
                 const std::vector<std::string> &extra, const std::function<void()> &pump) {
    std::vector<std::string> args = {
        "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept", "1", "-cert", cert, "-key", key};
    bool verbose = false;
    for (const std::string &x : extra) {
        if (x == "-verbose") verbose = true;
        else args.push_back(x);
    }
    if (!verbose) args.push_back("-quiet");
    if (!p->start(args)) return false;
    int64_t end = now_ms() + 10000;
    while (!tls_port_listening(port)) {
        if (!p->alive() || now_ms() >= end) return false;
        if (pump) pump();
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int ossl_run(const std::vector<std::string> &args, std::string *out, const std::string &input, int timeout_ms,
             const std::function<void()> &pump) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    std::string out_path = temp_file("out");
    pid_t pid = spawn(args, in[0], -1, out_path);
    close(in[0]);
    if (pid < 0) {
        close(in[1]);
        unlink(out_path.c_str());
        return -1;
    }
    // The input is small: the pipe takes it whole.
    for (size_t off = 0; off < input.size();) {
        ssize_t w = write(in[1], input.data() + off, input.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += (size_t)w;
    }
    close(in[1]);
    int status = 0;
    bool done = false;
    int64_t end = now_ms() + timeout_ms;
    while (!(done = reap(pid, &status, false)) && now_ms() < end) {
        if (pump) pump();
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!done) {
        kill(pid, SIGKILL);
        reap(pid, &status, true);
    }
    if (out) *out = slurp(out_path);
    unlink(out_path.c_str());
    if (!done) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ossl_handshake(uint16_t port, const std::vector<std::string> &extra, std::string *out,
                    const std::function<void()> &pump, int timeout_ms) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-brief"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string text;
    ossl_run(args, &text, "", timeout_ms, pump);
    if (out) *out = text;
    return text.find("CONNECTION ESTABLISHED") != std::string::npos;
}

bool tls_port_listening(uint16_t port) {
    char want[32];
    snprintf(want, sizeof want, ":%04X ", port);
    std::istringstream lines(slurp("/proc/net/tcp"));
    std::string line;
    while (std::getline(lines, line)) {
        // "  sl  local_address rem_address   st ..." : local address, then state 0A (listen).
        std::istringstream f(line);
        std::string sl, local, remote, state;
        if (!(f >> sl >> local >> remote >> state)) continue;
        if (state == "0A" && (local + " ").find(want) != std::string::npos) return true;
    }
    return false;
}

namespace {

bool run_ok(const std::vector<std::string> &args, std::string *error) {
    std::string out;
    int rc = ossl_run(args, &out, "", 30000);
    if (rc == 0) return true;
    *error = "openssl";
    for (const std::string &a : args) *error += " " + a;
    *error += ": " + out;
    return false;
}

// A key and a certificate issued by ca (with its key) for subject, valid for days (negative: ended
// that many days ago).
bool issue_cert(const std::string &cert, const std::string &key, const std::string &subject, const std::string &san,
                int days, const std::string &ca, const std::string &ca_key, std::string *error) {
    static int serial = 100;
    std::string csr = cert + ".csr", ext = cert + ".ext";
    std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    bool ok = run_ok({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                      "-out", csr, "-subj", subject},
                     error) &&
        run_ok({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial",
                std::to_string(++serial + getpid() % 1000 * 1000), "-days", std::to_string(days), "-out", cert,
                "-extfile", ext},
               error);
    unlink(csr.c_str());
    unlink(ext.c_str());
    return ok;
}

bool make_ca(const std::string &cert, const std::string &key, const std::string &name, std::string *error) {
    return run_ok({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                   "-out", cert, "-days", "30", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                  error);
}

}  // namespace

bool TestPki::make(const std::string &directory) {
    dir = directory;
    ca = dir + "/ca.pem", ca_key = dir + "/ca.key";
    cert = dir + "/server.pem", key = dir + "/server.key";
    expired = dir + "/expired.pem", expired_key = dir + "/expired.key";
    other = dir + "/other.pem", other_key = dir + "/other.key";
    ca2 = dir + "/ca2.pem", ca2_key = dir + "/ca2.key";
    const std::string local_san = "DNS:localhost,IP:127.0.0.1";
    return make_ca(ca, ca_key, "Test CA", &error) && make_ca(ca2, ca2_key, "Other CA", &error) &&
        issue_cert(cert, key, "/CN=localhost", local_san, 30, ca, ca_key, &error) &&
        issue_cert(expired, expired_key, "/CN=localhost/O=expired", local_san, -1, ca, ca_key, &error) &&
        issue_cert(other, other_key, "/CN=other.test", "DNS:other.test", 30, ca, ca_key, &error);
}

bool TestPki::issue(const std::string &cert_path, const std::string &key_path, const std::string &subject) {
    return issue_cert(cert_path, key_path, subject, "DNS:localhost,IP:127.0.0.1", 30, ca, ca_key, &error);
}

TestPki &test_pki() {
    static TestPki pki;
    static RawTempDir *dir = nullptr;
    if (!dir) {
        dir = new RawTempDir;
        atexit([] { delete dir; });
        if (!pki.make(dir->path) && pki.error.empty()) pki.error = "cannot make the test certificates";
    }
    return pki;
}

bool test_pki_install(const std::string &dir) {
    const TestPki &pki = test_pki();
    if (!pki.error.empty()) return false;
    mkdir(dir.c_str(), 0750);
    std::ofstream(dir + "/cert.pem", std::ios::binary) << slurp(pki.cert);
    {
        std::ofstream key(dir + "/key.pem", std::ios::binary);
        key << slurp(pki.key);
    }
    chmod((dir + "/key.pem").c_str(), 0600);
    return slurp(dir + "/cert.pem") == slurp(pki.cert) && slurp(dir + "/key.pem") == slurp(pki.key);
}
