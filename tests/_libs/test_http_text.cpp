// HTTP layer helpers that need no socket: header lists, cookies, dates, tokens, URL coding and
// the URL rebuild.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ns_http.h"

namespace {

// A null value becomes the text "(null)", since building a std::string from a null pointer is
// undefined. The index is not checked, so callers compare h->count first.
std::string value_at(const kv_list *l, int32_t i) { return l->items[i].value ? l->items[i].value : "(null)"; }

TEST(HttpText, CookieTexts) {
    kv_list *h = ns_http_init_headers(1);
    ns_http_set_cookie(h, "mac", "00:11", 0);
    // The cast gives 4294967295, the largest lifetime, which must be printed unsigned. A lifetime
    // of 0, as in the call before, leaves Max-Age out instead of writing Max-Age=0.
    ns_http_set_cookie(h, "passhash", "abc", (uint32_t)-1);
    ns_http_set_cookie(h, "t", "v", 60);
    ASSERT_EQ(h->count, 3);
    for (int32_t i = 0; i < 3; i++) EXPECT_STREQ(h->items[i].name, "Set-Cookie");
    EXPECT_EQ(value_at(h, 0), "mac=00:11; path=/; SameSite=Strict; HttpOnly");
    EXPECT_EQ(value_at(h, 1), "passhash=abc; path=/; SameSite=Strict; Max-Age=4294967295; HttpOnly");
    EXPECT_EQ(value_at(h, 2), "t=v; path=/; SameSite=Strict; Max-Age=60; HttpOnly");
    EXPECT_EQ(ns_http_set_cookie(nullptr, "a", "b", 0), -1);
    ns_http_free_headers(h);
    ns_http_free_headers(nullptr);
}

// A cookie the page's script must read leaves HttpOnly out; the texts are the system's own.
TEST(HttpText, CookieTextsWithoutHttpOnly) {
    // The comparison is exact down to the last semicolon: it stays when neither attribute follows,
    // but is absent after a closing Max-Age=60.
    struct {
        unsigned flags;
        uint32_t max_age;
        const char *text;
    } cases[] = {
        {0, 0, "mac=00:11; path=/; SameSite=Strict;"},
        {0, 60, "mac=00:11; path=/; SameSite=Strict; Max-Age=60"},
        {0, UINT32_MAX, "mac=00:11; path=/; SameSite=Strict; Max-Age=4294967295"},
        {NS_HTTP_COOKIE_HTTPONLY, 0, "mac=00:11; path=/; SameSite=Strict; HttpOnly"},
        {NS_HTTP_COOKIE_HTTPONLY, 60, "mac=00:11; path=/; SameSite=Strict; Max-Age=60; HttpOnly"},
    };
    kv_list *h = ns_http_init_headers(1);
    // One name is set five times and must give five entries, because setting a cookie appends and
    // does not replace. Entry i therefore belongs to case i.
    for (const auto &c : cases) ASSERT_EQ(ns_http_set_cookie_ex(h, "mac", "00:11", c.max_age, c.flags), 0);
    ASSERT_EQ(h->count, (int32_t)(sizeof cases / sizeof cases[0]));
    for (int32_t i = 0; i < h->count; i++) {
        EXPECT_STREQ(h->items[i].name, "Set-Cookie");
        EXPECT_EQ(value_at(h, i), cases[i].text);
    }
    EXPECT_EQ(ns_http_set_cookie_ex(nullptr, "a", "b", 0, 0), -1);
    EXPECT_EQ(ns_http_set_cookie_ex(h, nullptr, "b", 0, 0), -1);
    ns_http_free_headers(h);
}

TEST(HttpText, HeaderListSettersAndGetters) {
    kv_list *h = ns_http_init_headers(0);
    ns_http_set_header_str(h, "Content-Type", "text/plain");
    // The number needs more than 32 bits, so both the setter and the getter must carry 64.
    ns_http_set_header_int(h, "Content-Length", 1234567890123LL);
    ns_http_set_header_date(h, "Date", 784111777);
    ns_http_set_header_str(h, "X-Float", "0.25");
    ns_http_set_header_str(h, "X-Empty", "");
    EXPECT_STREQ(ns_http_get_header_str(h, "content-type"), "text/plain");
    EXPECT_EQ(ns_http_get_header_str(h, "Missing"), nullptr);
    EXPECT_EQ(ns_http_get_header_int(h, "CONTENT-LENGTH"), 1234567890123LL);
    // An empty value and a missing header both read as 0, so this getter alone cannot tell absence
    // from a real zero.
    EXPECT_EQ(ns_http_get_header_int(h, "X-Empty"), 0);
    EXPECT_EQ(ns_http_get_header_int(h, "Missing"), 0);
    EXPECT_DOUBLE_EQ(ns_http_get_header_dbl(h, "x-float"), 0.25);
    EXPECT_STREQ(ns_http_get_header_str(h, "Date"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(ns_http_get_header_time(h, "date"), 784111777);
    EXPECT_EQ(ns_http_get_header_time(h, "Missing"), 0);
    // "0.25" is no date and gives 0, the same answer as for a missing header.
    EXPECT_EQ(ns_http_get_header_time(h, "X-Float"), 0);
    ns_http_free_headers(h);
}

TEST(HttpText, DatesAreUtcAndRoundTrip) {
    char buf[64];
    struct {
        int64_t t;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {2147483648LL, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit time_t
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(ns_http_get_date(buf, sizeof buf, c.t), c.text);
        kv_list h;
        // A zeroed record on the stack serves as an empty list for kv_push. It ends with kv_free
        // because the record itself was not allocated.
        memset(&h, 0, sizeof h);
        kv_push(&h, "D", c.text, 0);
        // In the first row the right answer is 0, which is also the failure value, so only the
        // other rows prove that parsing works.
        EXPECT_EQ(ns_http_get_header_time(&h, "D"), c.t) << c.text;
        kv_free(&h);
    }
}

TEST(HttpText, TokensAndFormFields) {
    char cookies[] = "a=1; b=x%20y; bb=2";
    // The returned length, 18 here, goes into each later lookup. A strlen taken after the text was
    // split at its delimiters could stop at the first piece.
    size_t n = ns_http_tokenise(cookies, -1, "; ");
    EXPECT_EQ(n, strlen("a=1; b=x%20y; bb=2"));
    // Names match whole, so "b" must not find "bb", and the value comes back still
    // percent-encoded.
    EXPECT_STREQ(ns_http_get_token(cookies, n, "; ", "b", "="), "x%20y");
    EXPECT_STREQ(ns_http_get_token(cookies, n, "; ", "bb", "="), "2");
    EXPECT_STREQ(ns_http_get_token(cookies, n, "; ", "a", "="), "1");
    EXPECT_EQ(ns_http_get_token(cookies, n, "; ", "c", "="), nullptr);
    EXPECT_EQ(ns_http_get_token(cookies, n, "", "a", "="), nullptr);
    EXPECT_EQ(ns_http_get_token(cookies, n, "; ", "", "="), nullptr);
    EXPECT_EQ(ns_http_get_token(cookies, n, "; ", "a", ""), nullptr);
    EXPECT_EQ(ns_http_tokenise(nullptr, -1, "&"), 0u);
    char empty[] = "x";
    // An explicit length of 0 means no bytes at all; only -1 asks for measuring.
    EXPECT_EQ(ns_http_tokenise(empty, 0, "&"), 0u);

    // A login body looked up twice with its length, as a request body is.
    std::string body = "password=0123abc&remember=on&x=";
    std::string copy = body;
    char *b = &copy[0];
    EXPECT_STREQ(ns_http_get_query_str(b, (ptrdiff_t)body.size(), "password"), "0123abc");
    EXPECT_STREQ(ns_http_get_query_str(b, (ptrdiff_t)body.size(), "remember"), "on");
    EXPECT_STREQ(ns_http_get_query_str(b, (ptrdiff_t)body.size(), "x"), "");
    // "pass" is only the beginning of "password" and must not match it.
    EXPECT_EQ(ns_http_get_query_str(b, (ptrdiff_t)body.size(), "pass"), nullptr);
    char nul[] = "a=1&b=2";
    // Here a length of 0 still finds "b", so it means "measure the text", unlike in
    // ns_http_tokenise.
    EXPECT_STREQ(ns_http_get_query_str(nul, 0, "b"), "2");
}

TEST(HttpText, PercentCoding) {
    // The third argument lists reserved characters to leave alone: "/" stays, while "?", "=" and
    // "&" turn into lower-case hex.
    EXPECT_EQ(ns_http_urlencode("a b/c?d=e&f~g.h-i_j", -1, "/"), "a%20b/c%3fd%3de%26f~g.h-i_j");
    EXPECT_EQ(ns_http_urlencode("x=1&y", -1, "&="), "x=1&y");
    EXPECT_EQ(ns_http_urlencode("\xff\x01", 2, nullptr), "%ff%01");
    // The explicit length carries the encoder past the NUL in the middle.
    EXPECT_EQ(ns_http_urlencode(std::string("a\0b", 3).c_str(), 3, "/"), "a%00b");
    EXPECT_EQ(ns_http_urlencode(nullptr, -1, nullptr), "");
    // A plus sign is not turned into a blank, and the malformed "%zz" and cut "%4" are copied as
    // they stand.
    EXPECT_EQ(ns_http_urldecode("x%20y%2Fz%2f+%zz%4", -1), "x y/z/+%zz%4");
    EXPECT_EQ(ns_http_urldecode("ab%41cd", 5), "abA");
    EXPECT_EQ(ns_http_urldecode(nullptr, -1), "");
}

TEST(HttpText, SmallConversionsAndParserTexts) {
    EXPECT_EQ(ns_http_strtoint(nullptr), 0);
    EXPECT_EQ(ns_http_strtoint(""), 0);
    EXPECT_EQ(ns_http_strtoint("false"), 0);
    EXPECT_EQ(ns_http_strtoint("true"), 1);
    EXPECT_EQ(ns_http_strtoint("100-199"), 100);
    EXPECT_EQ(ns_http_strtoint("-7"), -7);
    char buf[32] = "ab";
    // The result points at the new terminating NUL, so calls chain without rescanning: buf + 4
    // after "cd", buf + 6 after "ef".
    char *end = ns_http_strcat(buf, "cd");
    end = ns_http_strcat(end, "ef");
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(end, buf + 6);
    EXPECT_STREQ(ns_http_get_error_description(24), "invalid character in header");
    EXPECT_STREQ(ns_http_get_error_name(HPE_INVALID_METHOD), "HPE_INVALID_METHOD");
    EXPECT_STREQ(ns_http_get_error_name(999), "HPE_UNKNOWN");
    EXPECT_STREQ(ns_http_status_text(416), "Range Not Satisfiable");
    EXPECT_STREQ(ns_http_status_text(101), "Switching Protocols");
    EXPECT_STREQ(ns_http_status_text(799), "Unknown");
    EXPECT_STREQ(ns_http_method_text(NS_HTTP_METHOD_PATCH), "PATCH");
}

TEST(HttpText, UrlRebuild) {
    // A null want means that uri_parse itself must fail. Port 80 or 443 supplies a missing scheme
    // and is not written; 8080 gives no scheme but stays visible; port 0 is left out.
    struct Case {
        const char *text;
        const char *host;
        uint32_t port;
        const char *want;
    } cases[] = {
        {"/a b?x=1&y#frag ment", "h", 80, "http://h/a%20b?x=1&y#frag%20ment"},
        {"/p", "h", 443, "https://h/p"},
        {"/p", "h", 8080, "//h:8080/p"},
        {"https://h/p", "h", 8443, "https://h:8443/p"},
        {"http://u:pw@h/p", "h", 80, "http://u:pw@h/p"},
        {"http://u@h/p", "h", 80, nullptr},  // user without password does not split
        {"/o?q=1", nullptr, 0, "/o?q=1"},
        {"/", "h", 0, "//h/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // uri_parse takes writable text, so each case gets a copy that lives until the rebuild has
        // read u.
        std::string copy = c.text;
        uri u;
        int rc = uri_parse(&u, &copy[0]);
        if (!c.want) {
            EXPECT_LT(rc, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ns_http_url(c.host, c.port, &u), c.want);
    }
}

TEST(HttpText, InitLeavesTheRandomGeneratorAlone) {
    srand(4242);
    int expected[4];
    for (int &v : expected) v = rand();
    // The same seed must replay the same four numbers. If ns_http_init reseeded the generator or
    // drew from it, the sequence after it would differ.
    srand(4242);
    ns_http_init();  // first and only start in this program
    for (int v : expected) EXPECT_EQ(rand(), v);
    EXPECT_LT(ns_http_if_modified_random, 1000000000u);
    EXPECT_STREQ(errexst(NS_HTTP_ERROR_URI), "NS_HTTP_ERROR_URI");
    EXPECT_STREQ(errexst(NS_HTTP_ERROR_SAVE_FILE), "NS_HTTP_ERROR_SAVE_FILE");
    ns_http_free();
}

}  // namespace
