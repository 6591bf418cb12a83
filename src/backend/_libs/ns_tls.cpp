#include "ns_tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "file.h"

std::string ssl_chain_file;
std::string ssl_cert_chain_temp;

namespace {

inline bool set(const char *s) { return s && *s; }
inline std::optional<std::string> opt(const char *s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// What a file looked like: a replaced or rewritten file differs in one of these.
struct file_stamp {
    bool exists = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const file_stamp &) const = default;
};

file_stamp stamp_of(const std::string &path) {
    file_stamp s;
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = (uint64_t)st.st_dev;
    s.ino = (uint64_t)st.st_ino;
    s.size = (int64_t)st.st_size;
    s.mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    s.ctime_ns = (int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

// A shared context and the settings it was built from.
struct tls_context {
    SSL_CTX *ctx = nullptr;
    bool server = false;
    std::optional<std::string> protocols, ciphers;
    // Servers: the credential files and how they looked when they were loaded.
    std::string cert, key, chain;
    file_stamp cert_st, key_st, chain_st;
    // Clients.
    bool verify = false;
    std::string root, env_file, env_dir;
    file_stamp root_st;
};

std::vector<tls_context> contexts;
#define MAX_CONTEXTS 16

// Where a file would be made: the deepest part of its directory that exists, and whether its file
// system is mounted read-only or has no room for the pair.
struct file_place {
    file_stamp dir;
    bool readonly = false, full = false;
    bool operator==(const file_place &) const = default;
};
#define PAIR_ROOM_BYTES (64 * 1024)
#define PAIR_ROOM_FILES 4  // the pair, a temporary file and a kept ".old"

file_place place_of(const std::string &path) {
    file_place p;
    std::string d = path;
    for (;;) {
        size_t slash = d.rfind('/');
        d = slash == std::string::npos ? "." : slash == 0 ? "/" : d.substr(0, slash);
        p.dir = stamp_of(d);
        if (p.dir.exists || d == "." || d == "/") break;
    }
    struct statvfs vs;
    if (!p.dir.exists || statvfs(d.c_str(), &vs) != 0) return p;
    p.readonly = (vs.f_flag & ST_RDONLY) != 0;
    p.full = (uint64_t)vs.f_bavail * vs.f_frsize < PAIR_ROOM_BYTES || (vs.f_files && vs.f_favail < PAIR_ROOM_FILES);
    return p;
}

// Certificate check: how the three files looked at the last check, the places of a pair whose
// creation failed, and the inputs of the last chain step.
bool cert_checked = false;
bool cert_failed = false;  // tried again once a file of the pair or its place changed
file_stamp seen_key, seen_cert, seen_chain;
file_place failed_cert_place, failed_key_place;
bool chain_ran = false;
std::string chain_in_cert, chain_in_chain;
file_stamp chain_in_cert_st, chain_in_chain_st;

const struct {
    const char *name, *lower;
    uint64_t option;  // set when neither name is listed
} protocol_table[] = {
    {"SSLv2", "sslv2", 0},
    {"SSLv3", "sslv3", SSL_OP_NO_SSLv3},
    {"TLSv1", "tlsv1", SSL_OP_NO_TLSv1},
    {"TLSv1.1", "tlsv1.1", SSL_OP_NO_TLSv1_1},
    {"TLSv1.2", "tlsv1.2", SSL_OP_NO_TLSv1_2},
    {"TLSv1.3", "tlsv1.3", SSL_OP_NO_TLSv1_3},
};

// Whether the comma-separated list holds either name (items trimmed of blanks).
bool protocol_listed(const char *list, const char *name, const char *lower) {
    const char *p = list;
    for (;;) {
        const char *end = strchr(p, ',');
        const char *e = end ? end : p + strlen(p);
        const char *b = p;
        while (b < e && (*b == ' ' || *b == '\t')) b++;
        while (e > b && (e[-1] == ' ' || e[-1] == '\t')) e--;
        size_t n = (size_t)(e - b);
        if ((strlen(name) == n && !memcmp(b, name, n)) || (strlen(lower) == n && !memcmp(b, lower, n))) return true;
        if (!end) return false;
        p = end + 1;
    }
}

// Text of the first queued OpenSSL error into out, or fallback when the queue is empty.
void first_error(char *out, size_t size, const char *fallback) {
    unsigned long e = ERR_peek_error();
    if (e) ERR_error_string_n(e, out, size);
    else snprintf(out, size, "%s", fallback);
}

// The kind of a failed OpenSSL call (the error queue is cleared); why gets a readable reason.
int ssl_err(SSL *ssl, int ret, char *why, size_t size) {
    int sys = errno;
    int e = SSL_get_error(ssl, ret);
    if (e == SSL_ERROR_ZERO_RETURN) snprintf(why, size, "closed by peer");
    else if (e == SSL_ERROR_SYSCALL && !ERR_peek_error())
        snprintf(why, size, "%s", sys ? strerror(sys) : "connection closed");
    else first_error(why, size, "failed");
    ERR_clear_error();
    return e;
}

bool would_block(int e) { return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE; }

// A session that failed must not send a close alert later.
void failed(SSL *ssl) { SSL_set_quiet_shutdown(ssl, 1); }

// A new context with the protocol, cipher and verification settings. Ends the process when
// OpenSSL cannot make one at all.
SSL_CTX *new_context(ns_connection *c, const char *protocols, const char *ciphers, bool server, bool verify) {
    ns_log(c, "init SSL context");
    if (protocols) ns_log(c, "- protocols: %s", protocols);
    if (ciphers) ns_log(c, "- ciphers: %s", ciphers);
    if (!server) ns_log(c, "- check certificate: %s", verify ? "yes" : "no");
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        ERR_print_errors_fp(stdout);
        fflush(stdout);
        perror("unable to create SSL context");
        exit(1);
    }
    uint64_t options = SSL_OP_NO_COMPRESSION;
    if (protocols)
        for (const auto &row : protocol_table)
            if (!protocol_listed(protocols, row.name, row.lower)) options |= row.option;
    SSL_CTX_set_options(ctx, options);
    if (ciphers && SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
        // A refused list may still have replaced the context's own: OpenSSL's defaults again.
        ns_log(c, "Error: Unable to set TLS ciphers: %s", ciphers);
        SSL_CTX_set_cipher_list(ctx, OSSL_default_cipher_list());
        ERR_clear_error();
    }
    // Accepted records share the context, so TLS 1.2 sessions can be resumed; the cache of them
    // stays small. (No DH parameters are set: the list's DHE suites stay unused, ECDHE serves.)
    if (server) SSL_CTX_sess_set_cache_size(ctx, NS_TLS_SESSION_CACHE_SIZE);
    if (verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        bool loaded = false;
        const char *root = ns_param_ssl_root_file;
        if (set(root)) {
            ns_log(nullptr, "- load verification file: %s", root);
            loaded =
                file_isfile(root) && access(root, R_OK) == 0 && SSL_CTX_load_verify_locations(ctx, root, nullptr) == 1;
            if (!loaded) ns_log(nullptr, "- error: can't load verification file");
        } else {
            ns_log(nullptr, "- verification file not defined");
        }
        if (!loaded) {
            ns_log(nullptr, "- verification: default paths");
            SSL_CTX_set_default_verify_paths(ctx);
        }
        ERR_clear_error();
    }
    return ctx;
}

// Loads the server's credentials into ctx: 0, or the code of the file that failed.
int load_credentials(SSL_CTX *ctx, const tls_context &e) {
    bool have_cert = false, have_key = false;
    if (e.cert_st.exists) {
        if (SSL_CTX_use_certificate_file(ctx, e.cert.c_str(), SSL_FILETYPE_PEM) != 1)
            return NS_ERROR_SSL_INIT_CERT_FILE;
        have_cert = true;
    }
    if (e.key_st.exists) {
        if (SSL_CTX_use_PrivateKey_file(ctx, e.key.c_str(), SSL_FILETYPE_PEM) != 1) return NS_ERROR_SSL_INIT_KEY_FILE;
        have_key = true;
    }
    if (e.chain_st.exists) {
        if (SSL_CTX_use_certificate_chain_file(ctx, e.chain.c_str()) != 1) return NS_ERROR_SSL_INIT_CHAIN_FILE;
        have_cert = true;
    }
    // A key that does not belong to the certificate would fail every handshake.
    if (have_cert && have_key && SSL_CTX_check_private_key(ctx) != 1) return NS_ERROR_SSL_INIT_KEY_FILE;
    return 0;
}

void drop_context(size_t i) {
    SSL_CTX_free(contexts[i].ctx);
    contexts.erase(contexts.begin() + (ptrdiff_t)i);
}

SSL_CTX *keep_context(tls_context &&e) {
    if (contexts.size() >= MAX_CONTEXTS) drop_context(0);
    contexts.push_back(std::move(e));
    return contexts.back().ctx;
}

void chain_step(void);
void refresh_chain(void);

// The context of accepted records: built when the settings or the credential files changed.
// NULL with *code on a credential failure (the failure is queued for the log line).
SSL_CTX *server_context(ns_connection *c, const char *protocols, const char *ciphers, int *code) {
    refresh_chain();
    tls_context want;
    want.server = true;
    want.protocols = opt(protocols);
    want.ciphers = opt(ciphers);
    want.cert = ns_param_ssl_cert_file ? ns_param_ssl_cert_file : "";
    want.key = ns_param_ssl_key_file ? ns_param_ssl_key_file : "";
    want.chain = ssl_chain_file;
    want.cert_st = stamp_of(want.cert);
    want.key_st = stamp_of(want.key);
    want.chain_st = stamp_of(want.chain);
    for (size_t i = 0; i < contexts.size(); i++) {
        tls_context &e = contexts[i];
        if (!e.server || e.protocols != want.protocols || e.ciphers != want.ciphers) continue;
        if (e.cert == want.cert && e.key == want.key && e.chain == want.chain && e.cert_st == want.cert_st &&
            e.key_st == want.key_st && e.chain_st == want.chain_st)
            return e.ctx;
        drop_context(i);  // rebuilt below from the files as they are now
        break;
    }
    SSL_CTX *ctx = new_context(c, protocols, ciphers, true, false);
    int failure = load_credentials(ctx, want);
    if (failure) {
        SSL_CTX_free(ctx);
        *code = failure;
        return nullptr;
    }
    want.ctx = ctx;
    return keep_context(std::move(want));
}

std::string env_text(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

// The context of dialled records with these settings.
SSL_CTX *client_context(ns_connection *c, const char *protocols, const char *ciphers, bool verify) {
    tls_context want;
    want.protocols = opt(protocols);
    want.ciphers = opt(ciphers);
    want.verify = verify;
    if (verify) {
        want.root = ns_param_ssl_root_file ? ns_param_ssl_root_file : "";
        want.root_st = stamp_of(want.root);
        want.env_file = env_text(X509_get_default_cert_file_env());
        want.env_dir = env_text(X509_get_default_cert_dir_env());
    }
    for (auto &e : contexts)
        if (!e.server && e.protocols == want.protocols && e.ciphers == want.ciphers && e.verify == want.verify &&
            e.root == want.root && e.root_st == want.root_st && e.env_file == want.env_file &&
            e.env_dir == want.env_dir)
            return e.ctx;
    want.ctx = new_context(c, protocols, ciphers, false, verify);
    return keep_context(std::move(want));
}

// The dialled host as SNI (names only) and, when verifying, as the identity the certificate
// must be issued for.
bool client_identity(SSL *ssl, ns_connection *c, bool verify) {
    const ns_tcp_address *a = (const ns_tcp_address *)c->address;
    const char *host = a ? a->host : nullptr;
    if (!set(host)) return !verify;
    unsigned char bin[16];
    bool ip = inet_pton(AF_INET, host, bin) == 1 || inet_pton(AF_INET6, host, bin) == 1;
    if (ip) return !verify || X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    if (SSL_set_tlsext_host_name(ssl, host) != 1) return false;
    if (!verify) return true;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host) == 1;
}

// First step of the connect step of a TLS record without a session.
void setup(ns_connection *c) {
    ns_log(c, "init SSL");
    ERR_clear_error();
    bool server = ns_has(c->kind, NS_KIND_ACCEPTED);
    const char *ciphers = c->ciphers ? c->ciphers : ns_param_ssl_ciphers;
    const char *protocols = c->protocols ? c->protocols : ns_param_ssl_protocols;
    bool verify = !server && ns_has(c->status, NS_STATUS_VERIFY);
    int code = NS_ERROR_SSL_INIT;
    SSL_CTX *ctx =
        server ? server_context(c, protocols, ciphers, &code) : client_context(c, protocols, ciphers, verify);
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    bool ok = ssl != nullptr;
    if (ok) {
        ok = SSL_set_session_id_context(ssl, (const unsigned char *)NS_TLS_SESSION_ID_CONTEXT,
                                        (unsigned)strlen(NS_TLS_SESSION_ID_CONTEXT)) == 1 &&
            SSL_set_fd(ssl, c->fd) == 1 && (server || client_identity(ssl, c, verify));
        if (!ok) code = NS_ERROR_SSL_INIT;
    }
    ns_tls_state *st = ok ? new (std::nothrow) ns_tls_state{ssl, ctx, 0} : nullptr;
    if (!st) {
        char why[256];
        first_error(why, sizeof why, ok ? strerror(ENOMEM) : "cannot make the session");
        ns_log(c, "SSL error: %s", why);
        SSL_free(ssl);
        ERR_clear_error();
        ns_error(c, ok ? NS_ERROR_SSL_INIT : code);
        return;
    }
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_up_ref(ctx);
    c->tls = st;
}

// ---- certificate files -------------------------------------------------------------------------

// Certificates of a PEM text with the span of each block (its trailing line ends included).
struct pem_cert {
    size_t begin, end;
    X509 *x;  // NULL when the block does not parse
};

std::vector<pem_cert> pem_certs(const std::string &text) {
    static const char begin_marker[] = "-----BEGIN CERTIFICATE-----";
    static const char end_marker[] = "-----END CERTIFICATE-----";
    std::vector<pem_cert> out;
    size_t pos = 0, b;
    while ((b = text.find(begin_marker, pos)) != std::string::npos) {
        size_t e = text.find(end_marker, b);
        if (e == std::string::npos) break;
        size_t end = e + sizeof end_marker - 1;
        while (end < text.size() && (text[end] == '\r' || text[end] == '\n')) end++;
        BIO *bio = BIO_new_mem_buf(text.data() + b, (int)(end - b));
        X509 *x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        out.push_back({b, end, x});
        pos = end;
    }
    ERR_clear_error();
    return out;
}

void free_certs(std::vector<pem_cert> &v) {
    for (auto &p : v) X509_free(p.x);
    v.clear();
}

void remove_chain_temp(void) {
    if (!ssl_cert_chain_temp.empty() && file_exists(ssl_cert_chain_temp.c_str())) unlink(ssl_cert_chain_temp.c_str());
}

// The chain accepted records load: the chain file when it begins with the server certificate,
// else the temporary chain file with the server certificate first.
void chain_step(void) {
    const char *cert = ns_param_ssl_cert_file, *chain = ns_param_ssl_chain_file;
    chain_ran = true;
    chain_in_cert = cert ? cert : "";
    chain_in_chain = chain ? chain : "";
    chain_in_cert_st = stamp_of(chain_in_cert);
    chain_in_chain_st = stamp_of(chain_in_chain);
    if (!set(chain) || !file_exists(chain) || !set(cert) || !file_exists(cert)) {
        ssl_chain_file.clear();
        remove_chain_temp();
        return;
    }
    ssl_chain_file = chain;
    std::optional<std::string> cert_text = file_read_text(cert), chain_text = file_read_text(chain);
    if (!cert_text || !chain_text) return;
    std::vector<pem_cert> own = pem_certs(*cert_text), certs = pem_certs(*chain_text);
    X509 *server = own.empty() ? nullptr : own[0].x;
    if (!server) {
        ns_log(nullptr, " SSL | - error: no certificate in %s", cert);
        free_certs(own);
        free_certs(certs);
        return;
    }
    if (!certs.empty() && certs[0].x && X509_cmp(certs[0].x, server) == 0) {
        remove_chain_temp();  // the chain file serves as it is
    } else {
        std::string text = *cert_text + "\r\n";
        size_t at = 0;
        for (const auto &p : certs)
            if (p.x && X509_cmp(p.x, server) == 0) {
                text.append(*chain_text, at, p.begin - at);
                at = p.end;
            }
        text.append(*chain_text, at, std::string::npos);
        if (ssl_cert_chain_temp.empty() ||
            file_write_atomic(ssl_cert_chain_temp.c_str(), text.data(), (int64_t)text.size()) < 0) {
            ns_log(nullptr, " SSL | - error: %s",
                   ssl_cert_chain_temp.empty() ? "no path for the chain" : strerror(errno));
            ssl_chain_file.clear();
        } else {
            ssl_chain_file = ssl_cert_chain_temp;
            ns_log(nullptr, " SSL | created %s", ssl_cert_chain_temp.c_str());
        }
    }
    free_certs(own);
    free_certs(certs);
}

// Redoes the chain step when its files changed since it ran (before a server context is built,
// so that a replaced certificate never meets a stale temporary chain). Nothing before the first
// certificate check.
void refresh_chain(void) {
    if (!chain_ran) return;
    const char *cert = ns_param_ssl_cert_file, *chain = ns_param_ssl_chain_file;
    if (chain_in_cert == (cert ? cert : "") && chain_in_chain == (chain ? chain : "") &&
        chain_in_cert_st == stamp_of(chain_in_cert) && chain_in_chain_st == stamp_of(chain_in_chain))
        return;
    chain_step();
}

// ---- self-signed certificate --------------------------------------------------------------------

// Sets t to the UTC moment given in seconds since 1970 (64-bit on every build).
bool set_time(ASN1_TIME *t, int64_t seconds) {
    time_t s = (time_t)seconds;
    if ((int64_t)s != seconds) return false;
    struct tm tm;
    if (!gmtime_r(&s, &tm)) return false;
    char text[32];
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return ASN1_TIME_set_string_X509(t, text) == 1;
}

std::string bio_text(BIO *b) {
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return n > 0 && p ? std::string(p, (size_t)n) : std::string();
}

// The PEM texts of a new self-signed certificate and its key; false (error queued) on failure.
bool make_pair(std::string *cert_pem, std::string *key_pem) {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048);
    X509 *x = key ? X509_new() : nullptr;
    BIGNUM *serial = nullptr;
    X509_EXTENSION *ext = nullptr;
    BIO *kb = nullptr, *cb = nullptr;
    bool ok = x != nullptr;
    if (ok) {
        unsigned char bytes[16];
        ok = RAND_bytes(bytes, sizeof bytes) == 1;
        bytes[0] = (unsigned char)((bytes[0] & 0x7F) | 0x40);  // positive, full length
        ok = ok && (serial = BN_bin2bn(bytes, sizeof bytes, nullptr)) != nullptr &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
    }
    int64_t now = (int64_t)time(nullptr);
    ok = ok && X509_set_version(x, 2) == 1 && set_time(X509_getm_notBefore(x), now) &&
        set_time(X509_getm_notAfter(x), now + (int64_t)NS_TLS_SELF_SIGNED_DAYS * 86400) && X509_set_pubkey(x, key) == 1;
    if (ok) {
        X509_NAME *name = X509_get_subject_name(x);
        ok = X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, (const unsigned char *)NS_TLS_SELF_SIGNED_C, -1, -1,
                                        0) &&
            X509_NAME_add_entry_by_txt(name, "L", MBSTRING_ASC, (const unsigned char *)NS_TLS_SELF_SIGNED_L, -1, -1,
                                       0) &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char *)NS_TLS_SELF_SIGNED_O, -1, -1,
                                       0) &&
            X509_set_issuer_name(x, name) == 1;
    }
    if (ok) {
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
        ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "CA:TRUE");
        ok = ext && X509_add_ext(x, ext, -1) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
    }
    if (ok) {
        kb = BIO_new(BIO_s_mem());
        cb = BIO_new(BIO_s_mem());
        ok = kb && cb && PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            PEM_write_bio_X509(cb, x) == 1;
    }
    if (ok) {
        *key_pem = bio_text(kb);
        *cert_pem = bio_text(cb);
        ok = !key_pem->empty() && !cert_pem->empty();
    }
    BIO_free(kb);  // memory BIOs clear their buffers when freed
    BIO_free(cb);
    X509_EXTENSION_free(ext);
    BN_free(serial);
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

void wipe(std::string &s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// Whether a file of the pair's size can be made beside path, as the pair is written (a temporary
// file in the same directory, renamed over it); errno tells why not.
bool can_write_beside(const char *path) {
    std::string tmp = path;
    size_t slash = tmp.rfind('/');
    tmp.insert(slash == std::string::npos ? 0 : slash + 1, ".");
    tmp += ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return false;
    static const char block[4096] = {0};  // more than a PEM key or certificate of the pair
    ssize_t n = write(fd, block, sizeof block);
    int e = n == (ssize_t)sizeof block ? 0 : n < 0 ? errno : ENOSPC;
    close(fd);
    unlink(tmp.c_str());
    errno = e;
    return !e;
}

}  // namespace

// ---- the core's entry points --------------------------------------------------------------------

void ns_tls_init(void) {
    ns_log(nullptr, " SSL | init");
    const char *temp = file_here("ssl_cert_chain_temp.pem");
    ssl_cert_chain_temp = temp ? temp : "";
    ssl_chain_file.clear();
    cert_checked = cert_failed = chain_ran = false;
    // No clean-up of OpenSSL's own at exit: a process that ends from inside the loop still frees
    // its sessions and contexts afterwards (the service runtime's exit handler).
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG |
                            OPENSSL_INIT_NO_ATEXIT,
                        nullptr);
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        ERR_print_errors_fp(stdout);
        fflush(stdout);
    }
    ERR_clear_error();
}

void ns_tls_release(void) {
    ns_log(nullptr, " SSL | free");
    while (!contexts.empty()) drop_context(contexts.size() - 1);
    contexts.shrink_to_fit();
    remove_chain_temp();
    ssl_cert_chain_temp.clear();
    ssl_chain_file.clear();
    cert_checked = cert_failed = chain_ran = false;
}

void ns_tls_listen(ns_connection *l) {
    int code = 0;
    ERR_clear_error();
    if (!server_context(l, l->protocols ? l->protocols : ns_param_ssl_protocols,
                        l->ciphers ? l->ciphers : ns_param_ssl_ciphers, &code)) {
        char why[256];
        first_error(why, sizeof why, "cannot load the credentials");
        ns_log(l, "SSL error: %s", why);
    }
    ERR_clear_error();
}

int ns_tls_handshake(ns_connection *c) {
    if (!c->tls) setup(c);
    ns_log(c, "handshake");
    if (!c->tls) return 0;
    SSL *ssl = c->tls->ssl;
    c->tls_flags |= NS_TLS_HANDSHAKE;
    ERR_clear_error();
    int r = ns_has(c->kind, NS_KIND_ACCEPTED) ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1) {
        c->tls_flags &= (uint8_t)~NS_TLS_HANDSHAKE;
        ns_log(c, "handshake success");
        return 1;
    }
    char why[256];
    int e = ssl_err(ssl, r, why, sizeof why);
    if (would_block(e)) return 0;
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK && !ns_has(c->kind, NS_KIND_ACCEPTED))
        ns_log(c, "handshake error: %s (%s)", why, X509_verify_cert_error_string(v));
    else ns_log(c, "handshake error: %s", why);
    failed(ssl);
    ns_error(c, NS_ERROR_SSL_HANDSHAKE);
    return 0;
}

ssize_t ns_tls_read(ns_connection *c, char *buf, size_t n, int *err) {
    SSL *ssl = c->tls ? c->tls->ssl : nullptr;
    if (!ssl) {
        *err = EAGAIN;
        return -1;
    }
    ERR_clear_error();
    int r = SSL_read(ssl, buf, n > INT_MAX ? INT_MAX : (int)n);
    if (r > 0) return r;
    char why[256];
    int e = ssl_err(ssl, r, why, sizeof why);
    if (would_block(e)) {
        *err = EAGAIN;
        return -1;
    }
    if (e != SSL_ERROR_ZERO_RETURN) failed(ssl);
    ns_log(c, "SSL read: %s", why);
    *err = NS_ERROR_SSL_READ;
    return -1;
}

ssize_t ns_tls_write(ns_connection *c, const char *buf, size_t n, int *err) {
    SSL *ssl = c->tls ? c->tls->ssl : nullptr;
    *err = 0;
    if (!ssl) {
        ns_error(c, NS_ERROR_WRITE);
        return 0;
    }
    if (!n) return 0;
    ERR_clear_error();
    int r = SSL_write(ssl, buf, n > INT_MAX ? INT_MAX : (int)n);
    c->tls->retry = 0;
    if (r > 0) return r;
    char why[256];
    int e = ssl_err(ssl, r, why, sizeof why);
    if (would_block(e)) {
        c->tls->retry = n > INT_MAX ? INT_MAX : (uint32_t)n;
        *err = EAGAIN;
        return -1;
    }
    failed(ssl);
    ns_log(c, "SSL write: %s", why);
    *err = NS_ERROR_SSL_WRITE;
    return -1;
}

void ns_tls_shutdown(ns_connection *c) {
    SSL *ssl = c->tls ? c->tls->ssl : nullptr;
    if (!ssl || c->fd < 0 || !SSL_is_init_finished(ssl) || SSL_get_quiet_shutdown(ssl)) return;
    ERR_clear_error();
    SSL_shutdown(ssl);
    ERR_clear_error();
    failed(ssl);  // once
}

void ns_tls_free(ns_connection *c) {
    if (!c->tls) return;
    ns_log(c, "free SSL");
    SSL_free(c->tls->ssl);
    SSL_CTX_free(c->tls->ctx);
    delete c->tls;
    c->tls = nullptr;
}

int ns_tls_create_self_signed(const char *cert_file, const char *key_file) {
    ns_log(nullptr, " SSL | create self signed certs:");
    ns_log(nullptr, " SSL | - %s", cert_file ? cert_file : "");
    ns_log(nullptr, " SSL | - %s", key_file ? key_file : "");
    if (!set(cert_file) || !set(key_file) || !strcmp(cert_file, key_file)) {
        ns_log(nullptr, " SSL | - error: %s", "the certificate and the key need a file each");
        ns_log(nullptr, " SSL | - files not created");
        return -1;
    }
    std::string cert_pem, key_pem;
    if (file_mkfilepath(cert_file, 0750) != 0 || file_mkfilepath(key_file, 0750) != 0) {
        ns_log(nullptr, " SSL | - error: %s", strerror(errno));
        ns_log(nullptr, " SSL | - files not created");
        return -1;
    }
    // The key is made only where it can be written: a read-only directory costs no key.
    for (const char *f : {cert_file, key_file}) {
        if (can_write_beside(f)) continue;
        ns_log(nullptr, " SSL | - error: %s: %s", f, strerror(errno));
        ns_log(nullptr, " SSL | - files not created");
        return -1;
    }
    ERR_clear_error();
    if (!make_pair(&cert_pem, &key_pem)) {
        char why[256];
        first_error(why, sizeof why, "cannot make the certificate");
        ERR_clear_error();
        ns_log(nullptr, " SSL | - error: %s", why);
        ns_log(nullptr, " SSL | - files not created");
        wipe(key_pem);
        return -1;
    }
    // What is there already is kept before the new pair replaces it.
    const std::string cert_old = std::string(cert_file) + ".old", key_old = std::string(key_file) + ".old";
    bool key_kept = false;
    int rc = 0;
    for (const char *f : {cert_file, key_file}) {
        if (!file_exists(f)) continue;
        const std::string &old = f == cert_file ? cert_old : key_old;
        if (file_copy_file(f, old.c_str(), 1) != 0) {
            ns_log(nullptr, " SSL | - error: %s: %s", old.c_str(), strerror(errno));
            rc = -1;
            break;
        }
        ns_log(nullptr, " SSL | - kept %s", old.c_str());
        if (f == key_file) key_kept = true;
    }
    if (!rc && file_write_atomic(key_file, key_pem.data(), (int64_t)key_pem.size()) < 0) {
        ns_log(nullptr, " SSL | - error: %s: %s", key_file, strerror(errno));
        rc = -1;
    } else if (!rc) {
        chmod(key_file, 0600);
        if (file_write_atomic(cert_file, cert_pem.data(), (int64_t)cert_pem.size()) < 0) {
            ns_log(nullptr, " SSL | - error: %s: %s", cert_file, strerror(errno));
            rc = -1;
            // Never half a pair: the key goes back to what it was.
            if (key_kept) rename(key_old.c_str(), key_file);
            else unlink(key_file);
        }
    }
    wipe(key_pem);
    ns_log(nullptr,
           rc == 0 && file_exists(cert_file) && file_exists(key_file) ? " SSL | - created"
                                                                      : " SSL | - files not created");
    return rc;
}

void ns_tls_check_cert_files(void) {
    ns_log(nullptr, " SSL | check cert files");
    const std::string key = ns_param_ssl_key_file ? ns_param_ssl_key_file : "";
    const std::string cert = ns_param_ssl_cert_file ? ns_param_ssl_cert_file : "";
    const std::string chain = ns_param_ssl_chain_file ? ns_param_ssl_chain_file : "";
    file_stamp ks = stamp_of(key), cs = stamp_of(cert), hs = stamp_of(chain);
    if (cert_checked && ks == seen_key && cs == seen_cert && hs == seen_chain &&
        (!cert_failed || (failed_cert_place == place_of(cert) && failed_key_place == place_of(key))))
        return;
    if (cert_checked && (seen_key.exists || seen_cert.exists || seen_chain.exists))
        ns_log(nullptr, " SSL | cert files was modified");
    ns_log(nullptr, " SSL | init cert files");
    bool missing = (!cert.empty() && !cs.exists) || (!key.empty() && !ks.exists);
    bool create = missing && ns_param_ssl_create_self_signed;
    cert_failed = create && ns_tls_create_self_signed(cert.c_str(), key.c_str()) != 0;
    if (create) {
        // As the attempt left them: only a change made by others brings the next one.
        ks = stamp_of(key);
        cs = stamp_of(cert);
        failed_cert_place = place_of(cert);
        failed_key_place = place_of(key);
    }
    chain_step();
    seen_key = ks;
    seen_cert = cs;
    seen_chain = hs;
    cert_checked = true;
}
