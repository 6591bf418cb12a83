// The `openssl` command-line tool as the independent TLS side of wire tests, and the test
// certificates it makes.
//
// OsslProc runs `openssl s_client` or `openssl s_server` with its standard input and output on
// one end of a socket pair: the test reads and writes the plaintext on the other end (fd) with
// the plain-socket clients of this directory (HttpClient, WsPeer, BcPeer adopt a descriptor), so
// TLS on the test's side is OpenSSL's own tool, not the library under test. Standard error goes
// to a file (err()).
//
// Every wait takes a deadline and an optional pump, called between short waits, so that a library
// running in the test's own thread keeps turning its loop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rawsock.h"

struct OsslProc {
    pid_t pid = -1;
    RawFd fd;              // the plaintext side
    std::string err_path;  // the tool's standard error
    int status = -1;       // wait status once it ended
    bool ended = false;

    OsslProc() = default;
    OsslProc(const OsslProc &) = delete;
    OsslProc &operator=(const OsslProc &) = delete;
    ~OsslProc();

    // Starts `openssl args...`. false when it cannot be started.
    bool start(const std::vector<std::string> &args);
    bool alive();
    // Waits until the tool ended by itself. true when it did.
    bool wait(int timeout_ms, const std::function<void()> &pump = {});
    void kill9();
    std::string err() const;
    // Exit status of a tool that exited; -1 otherwise.
    int exit_code() const;
};

// `openssl s_client` to 127.0.0.1:port (-quiet -no_ign_eof -nocommands) with more options
// ("-tls1_3", "-CAfile", ...). The handshake runs once the tool is up; data written to fd before
// that waits in the socket pair.
bool ossl_client(OsslProc *p, uint16_t port, const std::vector<std::string> &extra = {});
// `openssl s_server` on 127.0.0.1:port for one connection (-naccept 1) with the certificate and
// key, -quiet unless extra holds "-verbose" (then the tool's reports, such as the server name a
// client sent, arrive on fd with the data). Waits until the port listens.
bool ossl_server(OsslProc *p, uint16_t port, const std::string &cert, const std::string &key,
                 const std::vector<std::string> &extra = {}, const std::function<void()> &pump = {});

// Runs `openssl args...` to its end with input on its standard input; its standard output and
// error go to *out. Returns the exit status, or -1 when it did not end in time (it is killed).
int ossl_run(const std::vector<std::string> &args, std::string *out, const std::string &input = "",
             int timeout_ms = 10000, const std::function<void()> &pump = {});
// One handshake as `openssl s_client -brief` to 127.0.0.1:port with more options; the report
// ("Protocol version: TLSv1.3", "Peer certificate: ...", "Verification: OK", errors) in *out.
// true when a connection was established.
bool ossl_handshake(uint16_t port, const std::vector<std::string> &extra, std::string *out,
                    const std::function<void()> &pump = {}, int timeout_ms = 10000);

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp, without connecting).
bool tls_port_listening(uint16_t port);

// Certificates made with `openssl` in a directory: a test CA; a server certificate for
// "localhost" and 127.0.0.1 issued by it; one whose validity ended yesterday; one for
// "other.test"; a second, unrelated CA. EC P-256 keys (fast to make).
struct TestPki {
    std::string dir;
    std::string ca, ca_key;
    std::string cert, key;  // localhost, 127.0.0.1
    std::string expired, expired_key;
    std::string other, other_key;  // other.test
    std::string ca2, ca2_key;
    std::string error;  // why make failed
    bool make(const std::string &directory);
    // A further certificate for "localhost" and 127.0.0.1 issued by the CA, with another subject
    // (e.g. "/CN=localhost/O=second"); false when openssl failed.
    bool issue(const std::string &cert_path, const std::string &key_path, const std::string &subject);
};

// The certificates of this test process, made on first use in a temporary directory that is
// removed at exit. error is set when they could not be made.
TestPki &test_pki();

// Puts the test server pair into dir (made 0750) as "cert.pem" and "key.pem" (0600), where a
// service of a gateway tree looks for its TLS files ("../../ssl"), so that it makes no
// self-signed pair of its own (RSA key generation takes minutes under an emulator). false on
// failure.
bool test_pki_install(const std::string &dir);
