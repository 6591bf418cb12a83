// Readers of texts from requests and headers: URL splitting (also a client's), query parsing,
// percent decoding, Base64, the UTF-8 checks, \u escapes and the date header reader. The first
// byte chooses the reader, the rest is its input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kv.h"
#include "ns_http.h"
#include "str.h"
#include "uri.h"

// A client's URL: the target it sends is an origin form of URL bytes only, never a fragment.
static void client_target(const std::string &text) {
    ns_http_target t{};
    if (ns_http_split_target(text.c_str(), "https", &t) != 0) {
        if (t.text) abort();
        return;
    }
    free(t.text);
    if (!t.port || t.host.empty() || t.target.empty() || t.target[0] != '/') abort();
    for (unsigned char ch : t.target)
        if (ch <= ' ' || ch >= 0x7F || ch == '#') abort();
}

static void url_parts(std::string text) {
    client_target(text);
    uri u;
    if (uri_parse(&u, text.data()) == 0 && u.path) {
        char *segments[16];
        int n = uri_split_path(u.path, segments, 16);
        if (n > 16) abort();
    }
    if (u.query) {
        uri_param params[16];
        int n = uri_parse_query(u.query, '&', params, 16);
        if (n > 16) abort();
        for (int i = 0; i < n; i++) ns_http_urldecode(params[i].name, -1);
    }
}

static void percent(const std::string &text) {
    std::string out = ns_http_urldecode(text.data(), (ptrdiff_t)text.size());
    if (out.size() > text.size()) abort();
    std::vector<char> buf(text.size() + 1);
    if (str_urldecode(buf.data(), text.data(), (int64_t)text.size()) > text.size()) abort();
    // Encoding then decoding gives the bytes back.
    std::string enc = ns_http_urlencode(text.data(), (ptrdiff_t)text.size(), nullptr);
    if (ns_http_urldecode(enc.data(), (ptrdiff_t)enc.size()) != text) abort();
}

static void base64(const std::string &text) {
    size_t count = 0;
    str_base64_decode(text.data(), (int64_t)text.size(), &count);
    std::optional<std::string> enc = str_base64_encode(text.data(), (int64_t)text.size());
    if (!enc) abort();
    std::optional<std::string> dec = str_base64_decode(enc->data(), (int64_t)enc->size(), &count);
    if (text.empty()) return;
    if (!dec || dec->substr(0, count) != text) abort();
}

static void unicode(const std::string &text) {
    const char *bad = str_utf8_check(text.c_str());
    if (bad && (bad < text.c_str() || bad >= text.c_str() + text.size())) abort();
    size_t units = 0;
    str_utf8tou16(text.c_str(), &units);
    std::vector<char> out(text.size() + 1);
    if (str_u16_decode(out.data(), text.data(), (int64_t)text.size()) > text.size()) abort();
}

static void date(const std::string &text) {
    kv_list headers;
    kv_init(&headers, 0);
    kv_push(&headers, "If-Modified-Since", text.c_str(), 0);
    ns_http_get_header_time(&headers, "if-modified-since");
    ns_http_get_header_int(&headers, "If-Modified-Since");
    kv_free(&headers);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string text((const char *)data + 1, size - 1);
    switch (data[0] % 5) {
    case 0: url_parts(text.c_str()); break;
    case 1: percent(text); break;
    case 2: base64(text); break;
    case 3: unicode(text); break;
    case 4: date(text); break;
    }
    return 0;
}
