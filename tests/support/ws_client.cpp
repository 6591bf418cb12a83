#include "ws_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

const char *const ws_sample_key = "dGhlIHNhbXBsZSBub25jZQ==";
const char *const ws_sample_accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

static int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string ws_accept_for(const std::string &key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    if (!EVP_Digest(text.data(), text.size(), md, &mdlen, EVP_sha1(), nullptr)) return "";
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, md, (int)mdlen);
    return std::string((const char *)out, n > 0 ? (size_t)n : 0);
}

std::string ws_frame_head(uint8_t opcode, uint64_t n, bool fin, bool mask, uint32_t key, uint8_t rsv, int len_form) {
    std::string f;
    f.push_back((char)((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (opcode & 0x0F)));
    uint8_t m = mask ? 0x80 : 0;
    if (n <= 125 && len_form == 0) {
        f.push_back((char)(m | n));
    } else if (n <= 0xFFFF && len_form != 64) {
        f.push_back((char)(m | 126));
        f.push_back((char)(n >> 8));
        f.push_back((char)n);
    } else {
        f.push_back((char)(m | 127));
        for (int i = 7; i >= 0; i--) f.push_back((char)(n >> (8 * i)));
    }
    if (!mask) return f;
    unsigned char k[4] = {(unsigned char)(key >> 24), (unsigned char)(key >> 16), (unsigned char)(key >> 8),
                          (unsigned char)key};
    return f.append((const char *)k, 4);
}

std::string ws_frame(uint8_t opcode, const std::string &payload, bool fin, bool mask, uint32_t key, uint8_t rsv,
                     int len_form) {
    std::string f = ws_frame_head(opcode, payload.size(), fin, mask, key, rsv, len_form);
    size_t start = f.size();
    f += payload;
    if (!mask) return f;
    const unsigned char *k = (const unsigned char *)f.data() + start - 4;
    for (size_t i = 0; i < payload.size(); i++) f[start + i] = (char)(f[start + i] ^ k[i % 4]);
    return f;
}

int ws_decode_frame(std::string *buf, WsFrame *f) {
    const std::string &b = *buf;
    if (b.size() < 2) return 0;
    const unsigned char *u = (const unsigned char *)b.data();
    size_t need = 2;
    uint8_t l7 = u[1] & 0x7F;
    bool masked = (u[1] & 0x80) != 0;
    if (l7 == 126) need += 2;
    if (l7 == 127) need += 8;
    if (masked) need += 4;
    if (b.size() < need) return 0;
    uint64_t len = l7;
    if (l7 == 126) len = ((uint64_t)u[2] << 8) | u[3];
    if (l7 == 127) {
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | u[2 + i];
        if (len >> 63) return -1;
    }
    if (b.size() - need < len) return 0;
    f->fin = (u[0] & 0x80) != 0;
    f->opcode = u[0] & 0x0F;
    f->masked = masked;
    f->len7 = l7;
    f->wire_len = len;
    f->payload.assign(b, need, (size_t)len);
    if (masked) {
        const unsigned char *k = u + need - 4;
        for (size_t i = 0; i < f->payload.size(); i++) f->payload[i] = (char)(f->payload[i] ^ k[i % 4]);
    }
    f->raw.assign(b, 0, need + (size_t)len);
    buf->erase(0, need + (size_t)len);
    return 1;
}

const std::string *WsHead::get(const std::string &name) const {
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return &h.second;
    return nullptr;
}

bool ws_parse_head(const std::string &text, WsHead *h) {
    *h = WsHead();
    size_t end = text.find("\r\n\r\n");
    h->raw = end == std::string::npos ? text : text.substr(0, end + 4);
    size_t eol = text.find("\r\n");
    if (eol == std::string::npos || eol == 0) return false;
    h->start_line = text.substr(0, eol);
    if (h->start_line.compare(0, 5, "HTTP/") == 0) {
        size_t sp = h->start_line.find(' ');
        if (sp != std::string::npos) h->status = atoi(h->start_line.c_str() + sp + 1);
    } else {
        size_t sp1 = h->start_line.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : h->start_line.find(' ', sp1 + 1);
        if (sp1 != std::string::npos) h->method = h->start_line.substr(0, sp1);
        if (sp2 != std::string::npos) h->target = h->start_line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    size_t pos = eol + 2;
    while (pos < text.size()) {
        size_t e = text.find("\r\n", pos);
        if (e == std::string::npos) e = text.size();
        if (e == pos) break;
        std::string line = text.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
            h->headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        pos = e + 2;
    }
    return true;
}

bool WsPeer::fill(size_t n, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (buf.size() < n) {
        if (eof || fd.fd < 0) return false;
        char tmp[65536];
        ssize_t r = recv(fd.fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (r > 0) {
            buf.append(tmp, (size_t)r);
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            eof = true;
            return false;
        }
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        if (pump) {
            pump();
            pollfd p = {fd.fd, POLLIN, 0};
            poll(&p, 1, 0);
        } else {
            pollfd p = {fd.fd, POLLIN, 0};
            poll(&p, 1, (int)(left < 50 ? left : 50));
        }
    }
    return true;
}

bool WsPeer::read_head(WsHead *h, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        int64_t left = deadline - now_ms();
        if (left <= 0 || !fill(buf.size() + 1, (int)left)) return false;
    }
    std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    return ws_parse_head(head, h);
}

bool WsPeer::read_frame(WsFrame *f, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int r = ws_decode_frame(&buf, f);
        if (r > 0) return true;
        if (r < 0) return false;
        int64_t left = deadline - now_ms();
        if (left <= 0 || !fill(buf.size() + 1, (int)left)) return false;
    }
}

bool WsPeer::read_data_frame(WsFrame *f, int timeout_ms, int *beats) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0 || !read_frame(f, (int)left)) return false;
        bool beat = (f->opcode == 9 || f->opcode == 10) && f->payload.empty();
        if (!beat) return true;
        if (beats) (*beats)++;
    }
}

bool WsPeer::write(const std::string &bytes) {
    if (!pump) return raw_write_all(fd.fd, bytes);
    // Non-blocking, turning the pump while the socket is full: the reader may be this thread.
    size_t off = 0;
    int64_t deadline = now_ms() + 10000;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd.fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (now_ms() > deadline) return false;
        pump();
    }
    return true;
}

bool WsPeer::quiet(int ms) {
    size_t had = buf.size();
    fill(had + 1, ms);
    return buf.size() == had;
}

bool WsPeer::wait_closed(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (!eof) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        fill(buf.size() + 1, (int)left);
    }
    return true;
}

std::string ws_upgrade_request(const std::string &target, const std::string &key,
                               const std::vector<std::string> &extra) {
    std::string req = "GET " + target +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
    if (!key.empty()) req += "Sec-WebSocket-Key: " + key + "\r\n";
    for (const auto &line : extra) req += line + "\r\n";
    return req + "\r\n";
}

bool ws_client_handshake(WsPeer *p, const std::string &target, const std::string &key,
                         const std::vector<std::string> &extra, WsHead *h, int timeout_ms) {
    if (!p->write(ws_upgrade_request(target, key, extra))) return false;
    return p->read_head(h, timeout_ms);
}
