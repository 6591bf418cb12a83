// Tests of URL, path and query splitting.
#include "uri.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Expected fields; nullptr stands for an absent part.
struct Parts {
    const char *scheme, *user, *password, *host;
    int32_t port;
    const char *path, *query, *fragment;
};

void expect_field(const char *label, const char *got, const char *want) {
    SCOPED_TRACE(label);
    if (!want) EXPECT_EQ(got, nullptr);
    else if (!got) ADD_FAILURE() << "missing, want \"" << want << "\"";
    else EXPECT_STREQ(got, want);
}

void expect_parts(const uri &u, const Parts &p) {
    expect_field("scheme", u.scheme, p.scheme);
    expect_field("user", u.user, p.user);
    expect_field("password", u.password, p.password);
    expect_field("host", u.host, p.host);
    EXPECT_EQ(u.port, p.port);
    expect_field("path", u.path, p.path);
    expect_field("query", u.query, p.query);
    expect_field("fragment", u.fragment, p.fragment);
}

}  // namespace

TEST(UriParse, Accepted) {
    struct Case {
        const char *text;
        Parts want;
    };
    const Case cases[] = {
        {"https://ann:secret@example.com:8443/a/b.html?x=1&y=2#top",
         {"https", "ann", "secret", "example.com", 8443, "a/b.html", "x=1&y=2", "top"}},
        {"/index.html?x=1", {nullptr, nullptr, nullptr, nullptr, 0, "index.html", "x=1", nullptr}},
        {"/", {nullptr, nullptr, nullptr, nullptr, 0, "", nullptr, nullptr}},
        {"/a/b#f?x", {nullptr, nullptr, nullptr, nullptr, 0, "a/b", nullptr, "f?x"}},
        {"ws://host", {"ws", nullptr, nullptr, "host", 0, nullptr, nullptr, nullptr}},
        {"http://host/", {"http", nullptr, nullptr, "host", 0, "", nullptr, nullptr}},
        {"host:8080/p", {nullptr, nullptr, nullptr, "host", 8080, "p", nullptr, nullptr}},
        {"10.0.0.1", {nullptr, nullptr, nullptr, "10.0.0.1", 0, nullptr, nullptr, nullptr}},
        {"http://h?q=http://x", {"http", nullptr, nullptr, "h", 0, nullptr, "q=http://x", nullptr}},
        {"http://u:@h", {"http", "u", "", "h", 0, nullptr, nullptr, nullptr}},
        {"http://u:p:q@h:0", {"http", "u", "p:q", "h", 0, nullptr, nullptr, nullptr}},
        {"http://h/a@b", {"http", nullptr, nullptr, "h", 0, "a@b", nullptr, nullptr}},
        // Not refused: ports beyond 65535, IPv6 brackets taken apart at the first colon.
        {"http://h:70000", {"http", nullptr, nullptr, "h", 70000, nullptr, nullptr, nullptr}},
        {"http://h:2147483647", {"http", nullptr, nullptr, "h", 2147483647, nullptr, nullptr, nullptr}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        uri u;
        EXPECT_EQ(uri_parse(&u, text.data()), 0);
        expect_parts(u, c.want);
    }
}

TEST(UriParse, Refused) {
    const char *cases[] = {
        "",                  // empty text
        "http://",           // empty remainder
        "http://user@host",  // user information without a password
        "http://@host",      // "@" first
        "http://:80/x",      // empty host once the port is cut
        "http://host:/x",    // empty port
        "http://u:p@",       // empty host after user information
        "http://u:p@:1",     // empty host before the port
        "://host",           // scheme colon first
        "host:80/a://b",     // first colon not the one before "//"
        "http://host:8x",    // port not all digits
        "http://host:-1",
        "http://host:2147483648",  // beyond the port field
        "?x=1",                    // nothing before the query
        "#f",
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        std::string text = c;
        uri u;
        EXPECT_EQ(uri_parse(&u, text.data()), -1);
    }
    uri u;
    EXPECT_EQ(uri_parse(&u, nullptr), -1);
    EXPECT_EQ(u.host, nullptr);
    EXPECT_EQ(uri_parse(nullptr, nullptr), -1);
}

TEST(UriParse, ResetsFieldsAndCutsInPlace) {
    std::string text = "http://h:1/p?q#f";
    uri u;
    ASSERT_EQ(uri_parse(&u, text.data()), 0);
    // Each separator replaced by a NUL; fields point into the text.
    EXPECT_EQ(u.scheme, text.data());
    EXPECT_EQ(text,
              std::string("http\0//h\0"
                          "1\0p\0q\0f",
                          16));

    std::string second = "/x";
    ASSERT_EQ(uri_parse(&u, second.data()), 0);
    EXPECT_EQ(u.scheme, nullptr);
    EXPECT_EQ(u.host, nullptr);
    EXPECT_EQ(u.port, 0);
    EXPECT_EQ(u.query, nullptr);
    EXPECT_EQ(u.fragment, nullptr);
}

TEST(UriCopy, CopiesFieldsNotStrings) {
    std::string text = "ws://h:9/p";
    uri u;
    ASSERT_EQ(uri_parse(&u, text.data()), 0);
    uri *c = uri_copy(&u);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->scheme, u.scheme);
    EXPECT_EQ(c->host, u.host);
    EXPECT_EQ(c->path, u.path);
    EXPECT_EQ(c->port, 9);
    free(c);
    EXPECT_EQ(uri_copy(nullptr), nullptr);
}

TEST(UriSplitPath, Segments) {
    struct Case {
        const char *path;
        int max;
        int want;
        std::vector<std::string> segments;
    };
    const Case cases[] = {
        {"a//b/", 8, 2, {"a", "b"}},
        {"///", 8, 0, {}},
        {"/a", 8, 1, {"a"}},
        {"abc", 8, 1, {"abc"}},
        {"a/b/c/d", 2, 2, {"a", "b"}},
        {"a/b/c", 3, 3, {"a", "b", "c"}},
        {"a/b", 0, 0, {}},
        {"", 8, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + std::string(" max ") + std::to_string(c.max));
        std::string path = c.path;
        char *seg[8] = {};
        int n = uri_split_path(path.data(), seg, c.max);
        ASSERT_EQ(n, c.want);
        for (int i = 0; i < n; i++) EXPECT_STREQ(seg[i], c.segments[size_t(i)].c_str());
        for (int i = n > 0 ? n : 0; i < 8; i++) EXPECT_EQ(seg[i], nullptr);
    }
    EXPECT_EQ(uri_split_path(nullptr, nullptr, 4), -1);
}

TEST(UriParseQuery, Pairs) {
    struct Pair {
        const char *name, *value;
    };
    struct Case {
        const char *query;
        char sep;
        int max;
        int want;
        std::vector<Pair> pairs;
    };
    const Case cases[] = {
        {"a=1&b&c=3", '&', 8, 3, {{"a", "1"}, {"b", nullptr}, {"c", "3"}}},
        {"a=1=2", '&', 8, 1, {{"a", "1=2"}}},
        {"=v", '&', 8, 1, {{"", "v"}}},
        {"a&&b", '&', 8, 3, {{"a", nullptr}, {"", nullptr}, {"b", nullptr}}},
        {"a=1&", '&', 8, 2, {{"a", "1"}, {"", nullptr}}},
        {"a=1; b=2", ';', 8, 2, {{"a", "1"}, {" b", "2"}}},
        {"a=1&b=2&c=3", '&', 2, 2, {{"a", "1"}, {"b", "2&c=3"}}},
        {"a&b&c=3", '&', 2, 2, {{"a", nullptr}, {"b&c", "3"}}},
        {"a=1&b=2", '&', 1, 1, {{"a", "1&b=2"}}},
        {"a=1", '&', 0, 0, {}},
        {"", '&', 8, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query + std::string(" max ") + std::to_string(c.max));
        std::string query = c.query;
        uri_param params[8] = {};
        int n = uri_parse_query(query.data(), c.sep, params, c.max);
        ASSERT_EQ(n, c.want);
        for (int i = 0; i < n; i++) {
            EXPECT_STREQ(params[i].name, c.pairs[size_t(i)].name) << i;
            expect_field("value", params[i].value, c.pairs[size_t(i)].value);
        }
        for (int i = n > 0 ? n : 0; i < 8; i++) EXPECT_EQ(params[i].name, nullptr);
    }
    EXPECT_EQ(uri_parse_query(nullptr, '&', nullptr, 4), -1);
}
