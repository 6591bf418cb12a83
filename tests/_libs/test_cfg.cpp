/*
 * Checks a configuration module from parsing one line up to rebuilding a pair of files on disk.
 * The grammar, writer and line tests work on in-memory lists: text goes through parse, and the
 * result is compared as dump text or as the text the module writes back. The file tests share a
 * fixture that supplies a directory, two file paths and known lock settings; a typical one opens a
 * context, makes lookups that also register the wanted keys and their order, calls cfg_make to
 * write the files, and frees the context. Expected file contents are read and written with plain
 * streams, so a fault in the module cannot hide itself. Lookup results are borrowed from the
 * context, so they are compared before cfg_free.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cfg.h"
#include "file.h"
#include "jstr.h"
#include "vector.h"
#include "testfs.h"

namespace {

using opt = std::optional<std::string>;

// ---- helpers independent of the module under test ----

void put(const std::string &path, const std::string &bytes) {
    // Binary mode and truncation put exactly these bytes on disk, so CR LF ends and a missing
    // final line break reach the parser as given. The stream closes on return, before the module
    // opens the file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file gives nullopt and an empty one gives "". The rebuild tests depend on that
// difference, since some rows expect an empty file and others expect no file.
opt get(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
// The lock tests use this to see that the link itself was removed.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Returns 0 when the path cannot be examined. Tests compare the number before and after a call: a
// different one means that the path now names a new file, the same one that the file was not
// replaced.
ino_t inode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Sets both file times to now + offset seconds.
void age_file(const std::string &path, int64_t offset_s) {
    struct timespec ts[2];
    // File times are wall-clock times, so the realtime clock is the one to offset. A negative
    // offset dates the file in the past, a positive one in the future.
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec += offset_s;
    ts[1] = ts[0];
    // A failed ASSERT returns from this helper alone; the calling test is marked as failed but
    // runs on.
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0)) << strerror(errno);
}

// Directory of this executable, read independently of the file module.
std::string exe_dir() {
    char buf[4096] = {0};
    // readlink adds no terminator, so the length comes from its return value. A failure returns
    // -1, which the next line turns into an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // The result has no trailing slash: "/opt/t/bin" gives "/opt/t". Callers add their own "/"
    // before a file name.
    return p.substr(0, p.rfind('/'));
}

// A name that leads from the executable's directory to an absolute path.
std::string from_exe_dir(const std::string &abs) {
    // One "../" per slash climbs to the root: from "/a/b", "/tmp/x" becomes "../../tmp/x". The
    // argument must start with a slash, because its first character is cut off.
    std::string up;
    std::string dir = exe_dir();
    for (char c : dir)
        if (c == '/') up += "../";
    return up + abs.substr(1);
}

// Makes a null pointer comparable and printable, and keeps it distinct from an empty string, which
// is a valid value in this grammar.
std::string show(const char *s) { return s ? std::string(s) : std::string("<NULL>"); }

// One line of a list as text: kind, "#" when commented, group, key, value.
std::string dump(const ptr_vector *list) {
    // A key line a=1 at top level becomes "1 <NULL>|a|1". In the expected texts the leading number
    // is 1 for key lines, 2 for group headers and 0 for comments and blank lines. A null list
    // gives an empty string.
    std::string out;
    for (int32_t i = 0; list && i < list->count; i++) {
        const cfg_entry *e = static_cast<const cfg_entry *>(vector_get(list, i));
        out += std::to_string(e->kind) + (e->commented ? "#" : " ") + show(e->group) + "|" + show(e->key) + "|" +
            show(e->value) + "\n";
    }
    return out;
}

// The caller owns the returned list and releases it with cfg_free_vector.
ptr_vector *parse(const std::string &text) {
    ptr_vector *list = vector_init(0);
    // The reader takes a writable, terminated buffer, so the text is copied first. The buffer is
    // gone when this function returns, yet tests go on using the list, so entries must hold their
    // own copies of the text.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    cfg_read_file(buf.data(), list);
    return list;
}

// GoogleTest builds a new fixture object for each test, so files left by one test are not seen by
// the next.
class Cfg : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string dir, cur_file, def_file;

    void SetUp() override {
        // An empty path would make the file names below point into the root directory. A fatal
        // failure in SetUp keeps the test body from running.
        ASSERT_FALSE(tmp.path.empty());
        dir = tmp.path;
        cur_file = dir + "/config.cfg";
        def_file = dir + "/config.default";
        // These are globals of the module, so they are set again before each test. The lock tests
        // count on the 60 second limit: they use locks aged 30 and 61 seconds to fall on either
        // side of it.
        cfg_param_lock_wait_ms = 10000;
        cfg_param_lock_stale_s = 60;
        cfg_param_lock_poll_ms = 10;
    }
    // Some lock tests shorten the wait, and the value would otherwise carry over to whatever runs
    // next in this process.
    void TearDown() override { cfg_param_lock_wait_ms = 10000; }
};

// ---- grammar ----

TEST(CfgGrammar, Lines) {
    // Text is split at '\n', so "a=1\n" gives a key line and an empty line. Keys lose the spaces
    // and tabs around them while values keep theirs. One '\r' at the line end is removed, so
    // "a=1\r\r" keeps the other. A header runs to the last ']', as "[a]b]" shows, and a line that
    // is neither a header, a comment, blank nor has '=' gives no entry.
    struct {
        // The first line of a key within a group wins, even when the group's header appears twice:
        // k=3 under the second [g] is dropped. A commented key=value is a commented key line only
        // if no other line holds that key; in "# a=1\na=2" it becomes a plain comment with the
        // text "a=1". Of two equal comments one stays.
        const char *text;
        // The expected dump; an empty string means that the list has no entries, which differs
        // from one blank line.
        const char *lines;
    } cases[] = {
        {"a=1\n", "1 <NULL>|a|1\n0 <NULL>|<NULL>|<NULL>\n"},
        {"", "0 <NULL>|<NULL>|<NULL>\n"},
        {"  key =  value ", "1 <NULL>|key|  value \n"},
        {"\t k\t=v", "1 <NULL>|k|v\n"},
        {"x==y", "1 <NULL>|x|=y\n"},
        {"=v", "1 <NULL>||v\n"},
        {"k=", "1 <NULL>|k|\n"},
        {"#port=80", "1#<NULL>|port|80\n"},
        {"# port=80", "1#<NULL>|port|80\n"},
        {"  #\t port=80", "1#<NULL>|port|80\n"},
        {"#", "0 <NULL>|<NULL>|<NULL>\n"},
        {"#  \t", "0 <NULL>|<NULL>|<NULL>\n"},
        {"# a comment  ", "0#<NULL>|a comment|<NULL>\n"},
        {"no equals sign", ""},
        {"[net", ""},
        {"[", ""},
        {"[net]\nip=1", "2 net|<NULL>|<NULL>\n1 net|ip|1\n"},
        {"# [net]\nip=1", "2 net|<NULL>|<NULL>\n1 net|ip|1\n"},
        {"[]\nk=1", "2 |<NULL>|<NULL>\n1 |k|1\n"},
        {"[a]b]", "2 a]b|<NULL>|<NULL>\n"},
        {"[ x ]", "2  x |<NULL>|<NULL>\n"},
        {"a=1\r\nb=2\r\n", "1 <NULL>|a|1\n1 <NULL>|b|2\n0 <NULL>|<NULL>|<NULL>\n"},
        {"a=1\r\r", "1 <NULL>|a|1\r\n"},
        {"a=1\na=2", "1 <NULL>|a|1\n"},
        {"# c\n# c\n#c", "0#<NULL>|c|<NULL>\n"},
        {"# a\na=1", "0#<NULL>|a|<NULL>\n1 <NULL>|a|1\n"},
        {"# a=1\na=2", "0#<NULL>|a=1|<NULL>\n1 <NULL>|a|2\n"},
        {"a=2\n#a =1 ", "1 <NULL>|a|2\n0#<NULL>|a=1|<NULL>\n"},
        {"# a=1\n# a=2", "1#<NULL>|a|1\n0#<NULL>|a=2|<NULL>\n"},
        {"\n\n", "0 <NULL>|<NULL>|<NULL>\n0 <NULL>|<NULL>|<NULL>\n0 <NULL>|<NULL>|<NULL>\n"},
        {"k=1\n[g]\nk=2\n\n# note",
         "1 <NULL>|k|1\n2 g|<NULL>|<NULL>\n1 g|k|2\n0 g|<NULL>|<NULL>\n"
         "0#g|note|<NULL>\n"},
        {"[g]\nk=1\n[h]\nk=2\n[g]\nk=3\nm=4",
         "2 g|<NULL>|<NULL>\n1 g|k|1\n2 h|<NULL>|<NULL>\n1 h|k|2\n2 g|<NULL>|<NULL>\n1 g|m|4\n"},
    };
    for (const auto &c : cases) {
        ptr_vector *list = parse(c.text);
        EXPECT_EQ(c.lines, dump(list)) << "text: " << c.text;
        cfg_free_vector(list);
    }
}

TEST(CfgGrammar, ReadLineChangesTextInPlace) {
    ptr_vector *list = vector_init(0);
    // A writable array, because the call edits the text it is given; passing a string literal here
    // would be undefined behaviour.
    char line[] = " k = v\r";
    cfg_read_line(list, line);
    EXPECT_EQ("1 <NULL>|k| v\n", dump(list));
    // Null text or a null list must change nothing, which the count of 1 below confirms.
    cfg_read_line(list, nullptr);
    cfg_read_line(nullptr, line);
    cfg_read_file(nullptr, list);
    EXPECT_EQ(1, list->count);
    // Reading more text into a list keeps the first line of each key.
    std::string more = "k=2\n# k\nm=3";
    // The line k=2 is dropped because k is already in the list, while "# k" stays: it is a comment
    // whose text happens to equal a key, not a second line for it.
    cfg_read_file(more.data(), list);
    EXPECT_EQ("1 <NULL>|k| v\n0#<NULL>|k|<NULL>\n1 <NULL>|m|3\n", dump(list));
    cfg_free_vector(list);
    cfg_free_vector(nullptr);
}

// ---- writing a list ----

TEST(CfgText, Writer) {
    // Entries are joined with '\n' and blank ones before the first real line are left out, so
    // "\n\n\na=1\n\nb=2" starts at a=1. A final line break survives because it was read as a last
    // blank entry. Comments are written with one space after the '#'.
    struct {
        const char *text;
        const char *written;
    } cases[] = {
        {"a=1\n", "a=1\n"},
        {"a=1", "a=1"},
        {"\n\n\na=1\n\nb=2", "a=1\n\nb=2"},
        {"a=1\r\nb=2\r\n", "a=1\nb=2\n"},
        {"#k=", "# k="},
        {"  # hello  \n k = v ", "# hello\nk= v "},
        {"[g]\n#x=1\n[]\ny=2", "[g]\n# x=1\n[]\ny=2"},
        {"junk\n[bad\nk=1", "k=1"},
        {"#\n#  ", ""},
    };
    for (const auto &c : cases) {
        ptr_vector *list = parse(c.text);
        EXPECT_EQ(opt(c.written), cfg_get_vector_text(list)) << "text: " << c.text;
        cfg_free_vector(list);
    }
    ptr_vector *empty = vector_init(0);
    // A list with no entries has no text at all, whereas one holding just blank lines gives "", as
    // the last row above shows.
    EXPECT_EQ(std::nullopt, cfg_get_vector_text(empty));
    EXPECT_EQ(std::nullopt, cfg_get_vector_text(nullptr));
    // The list holds no entries, so releasing the vector itself is enough.
    vector_free(empty);
}

// Texts whose rebuilt form once read back differently: blanks other than space and tab, a
// comment that looks like a header, a header followed by a form feed.
TEST(CfgText, RebuiltTextReadsBackTheSame) {
    struct {
        const char *text;
        const char *written;
    } cases[] = {
        {"#\f", ""}, {"#\f\r[\v", "# ["}, {"\r#\f\f=n", "# =n"}, {"#[b]]\f", "[b]]"}, {"[g]\v\nk=1", "[g]\nk=1"},
    };
    for (const auto &c : cases) {
        ptr_vector *list = parse(c.text);
        // Text written once must be a fixed point: parsing it and writing it again has to give the
        // same bytes, or a file would change at each start.
        std::optional<std::string> once = cfg_get_vector_text(list);
        cfg_free_vector(list);
        EXPECT_EQ(opt(c.written), once) << "text: " << c.text;
        ptr_vector *again = parse(once.value_or(""));
        EXPECT_EQ(once, cfg_get_vector_text(again)) << "text: " << c.text;
        cfg_free_vector(again);
    }
}

TEST(CfgText, KeyWithoutValueAndNamelessHeader) {
    ptr_vector *list = vector_init(0);
    // A key without a value is written as "# k=<string>" whether or not it is flagged as
    // commented; the two calls here differ in that flag and give the same form.
    cfg_add_line(list, nullptr, "k", nullptr, 0, CFG_KIND_KEY);
    cfg_add_line(list, nullptr, "c", nullptr, 1, CFG_KIND_KEY);
    // A header without a name produces no output, not even a blank line, so z=1 directly follows
    // the placeholder lines in the expected text.
    cfg_add_line(list, nullptr, nullptr, nullptr, 0, CFG_KIND_GROUP);
    cfg_add_line(list, nullptr, "z", "1", 0, CFG_KIND_KEY);
    EXPECT_EQ(opt("# k=<string>\n# c=<string>\nz=1"), cfg_get_vector_text(list));
    cfg_free_vector(list);
}

// ---- adding lines ----

TEST(CfgAddLine, PlacementAndDuplicates) {
    ptr_vector *list = parse("top=1\n[g]\na=1\n[h]\nb=1");
    // The new line has to land before [h], since the group of a line in the file is decided by the
    // nearest header above it.
    cfg_entry *c = cfg_add_line(list, "g", "c", "2", 0, CFG_KIND_KEY);  // after g's last line
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("c", c->key);
    // The key is trimmed before it is stored and compared, so it is written as t2.
    cfg_add_line(list, nullptr, "  t2 \t", "2", 0, CFG_KIND_KEY);        // after the top-level line
    cfg_add_line(list, "new", "z", "3", 0, CFG_KIND_KEY);                // header, then the line
    // A text line without a key is a blank line; it accounts for the line break that ends the
    // expected text.
    cfg_add_line(list, "new", nullptr, nullptr, 0, CFG_KIND_TEXT);       // other lines: at the end
    // A duplicate returns the existing entry untouched: the value stays 2 and the commented flag
    // passed here has no effect, as the expected text c=2 shows.
    EXPECT_EQ(c, cfg_add_line(list, "g", " c ", "9", 1, CFG_KIND_KEY));  // same group and key
    EXPECT_EQ(opt("top=1\nt2=2\n[g]\na=1\nc=2\n[h]\nb=1\n[new]\nz=3\n"), cfg_get_vector_text(list));
    EXPECT_EQ(nullptr, cfg_add_line(nullptr, nullptr, "k", "v", 0, CFG_KIND_KEY));
    cfg_free_vector(list);

    // A top-level key after a group with no top-level line gets a nameless header (writes nothing).
    list = parse("[g]\nx=1");
    cfg_add_line(list, nullptr, "y", "2", 0, CFG_KIND_KEY);
    EXPECT_EQ("2 g|<NULL>|<NULL>\n1 g|x|1\n2 <NULL>|<NULL>|<NULL>\n1 <NULL>|y|2\n", dump(list));
    cfg_free_vector(list);

    // A group key into an empty list is preceded by its header; a top-level one is not.
    list = vector_init(0);
    cfg_add_line(list, "g", "x", "1", 0, CFG_KIND_KEY);
    EXPECT_EQ("2 g|<NULL>|<NULL>\n1 g|x|1\n", dump(list));
    cfg_free_vector(list);
}

TEST(CfgAddLine, Lookups) {
    // The indexes count all entries, including comments and headers: a is 0, the commented b is 1,
    // the comment 2, the header 3, and a in g is 4.
    ptr_vector *list = parse("a=1\n# b=2\n# a comment\n[g]\na=3");
    EXPECT_EQ(0, cfg_get_index(list, nullptr, "a"));
    EXPECT_EQ(1, cfg_get_index(list, nullptr, "b"));
    EXPECT_EQ(-1, cfg_get_index(list, nullptr, "a comment"));  // key lines only
    EXPECT_EQ(4, cfg_get_index(list, "g", "a"));
    EXPECT_EQ(-1, cfg_get_index(list, "h", "a"));
    EXPECT_EQ(-1, cfg_get_index(nullptr, nullptr, "a"));
    EXPECT_EQ(-1, cfg_get_index(list, nullptr, nullptr));
    EXPECT_STREQ("1", cfg_get_value(list, nullptr, "a"));
    // Index and line lookups find a commented key, but the value lookup treats it as unset. Code
    // that wants the commented value has to read it from the entry, as the next lines do.
    EXPECT_EQ(nullptr, cfg_get_value(list, nullptr, "b"));  // commented
    // Fatal on failure, because the next line dereferences the result.
    ASSERT_NE(nullptr, cfg_get_line(list, nullptr, "b"));
    EXPECT_STREQ("2", cfg_get_line(list, nullptr, "b")->value);
    EXPECT_STREQ("3", cfg_get_value(list, "g", "a"));
    EXPECT_EQ(nullptr, cfg_get_line(nullptr, nullptr, "a"));
    cfg_free_vector(list);
}

// ---- rebuilding the pair ----

// One step of a program's start: a lookup (with its expected result) or a cfg_line text.
struct Step {
    // Null stands for the top level.
    const char *group;
    const char *key;  // NULL: cfg_line(def)
    // The program's default for a lookup, or the line's text when key is null.
    const char *def;
    // Null in a lookup step means that the lookup must return a null pointer.
    const char *expect;
};

// One start of a program: the two files before it, the requests it makes, and the two files after
// cfg_make. A lookup takes an uncommented value from config.cfg first, then one from
// config.default, then the program's default. In the files afterwards "" means empty, and null
// means that no file may exist.
struct RebuildCase {
    const char *name;
    const char *cfg_text;  // NULL: no file
    const char *def_text;  // NULL: no file
    // Order matters: the rebuilt files list the keys in the order in which they were first
    // requested.
    std::vector<Step> steps;
    const char *cfg_after;  // NULL: file must not exist
    const char *def_after;
};

// A null key marks the step as a cfg_line request; the test loop branches on it.
#define LINE(text) \
    Step { nullptr, nullptr, text, nullptr }

TEST_F(Cfg, Rebuild) {
    // In the first row the file sets port=9000 and old=1 and has host commented out. The program
    // asks for name, port, a blank line and host. config.cfg becomes name=svc from the program,
    // port=9000 from the user and the commented host=example; old is dropped because nobody asked
    // for it. config.default gets the program's port=8008 and the "<string>" placeholder for host,
    // which has no default.
    const RebuildCase cases[] = {
        {"worked example",
         "port=9000\n# host=example\nold=1",
         nullptr,
         {{nullptr, "name", "svc", "svc"},
          {nullptr, "port", "8008", "9000"},
          LINE(""),
          {nullptr, "host", nullptr, nullptr}},
         "name=svc\nport=9000\n\n# host=example",
         "name=svc\nport=8008\n\n# host=<string>"},
        {"commented without blank",
         "#port=80",
         nullptr,
         {{nullptr, "port", nullptr, nullptr}},
         "# port=80",
         "# port=<string>"},
        {"commented with blank",
         "# port=80\n",
         nullptr,
         {{nullptr, "port", nullptr, nullptr}},
         "# port=80",
         "# port=<string>"},
        {"value nowhere",
         nullptr,
         nullptr,
         {{nullptr, "port", nullptr, nullptr}},
         "# port=<string>",
         "# port=<string>"},
        {"commented in cfg, set in default",
         "# port=80",
         "port=9000",
         {{nullptr, "port", "1", "9000"}},
         "port=9000",
         "port=9000"},
        {"commented in default only",
         nullptr,
         "# host=dflt",
         {{nullptr, "host", nullptr, nullptr}},
         "# host=dflt",
         "# host=dflt"},
        {"first default wins", nullptr, nullptr, {{nullptr, "k", "a", "a"}, {nullptr, "k", "b", "a"}}, "k=a", "k=a"},
        {"default file keeps its value",
         nullptr,
         "tcp_port=9000",
         {{nullptr, "tcp_port", "8008", "9000"}},
         "tcp_port=9000",
         "tcp_port=9000"},
        {"value only in cfg", "k=5", nullptr, {{nullptr, "k", nullptr, "5"}}, "k=5", "# k=<string>"},
        {"hand-edited value, comments and unknown keys",
         "# my note\nname=edited\nunknown=5\n\n",
         "name=svc\nstale=1",
         {{nullptr, "name", "svc", "edited"}},
         "# my note\nname=edited",
         "name=svc"},
        {"CR LF line ends",
         "port=9000\r\nname=x\r\n",
         nullptr,
         {{nullptr, "name", "y", "x"}, {nullptr, "port", "1", "9000"}},
         "name=x\nport=9000",
         "name=y\nport=1"},
        {"blanks around the value stay", "k =  v ", nullptr, {{nullptr, "k", "d", "  v "}}, "k=  v ", "k=d"},
        {"empty value is a value", "k=", nullptr, {{nullptr, "k", "d", ""}}, "k=", "k=d"},
        {"top-level lookup does not see a group",
         "[net]\nip=1.2.3.4\nother=1",
         nullptr,
         {{nullptr, "ip", nullptr, nullptr}},
         "# ip=<string>",
         "# ip=<string>"},
        {"group lookup",
         "[net]\nip=1.2.3.4\nmask=8",
         "[net]\nip=0.0.0.0",
         {{nullptr, "a", "1", "1"}, {"net", "ip", "9.9.9.9", "1.2.3.4"}},
         "a=1\n[net]\nip=1.2.3.4",
         "a=1\n[net]\nip=0.0.0.0"},
        {"no way back to the top level",
         nullptr,
         nullptr,
         {{nullptr, "a", "1", "1"}, {"net", "ip", "2", "2"}, {nullptr, "b", "3", "3"}},
         "a=1\n[net]\nip=2\nb=3",
         "a=1\n[net]\nip=2\nb=3"},
        {"requested comment and blank lines",
         "k=7",
         nullptr,
         {LINE(""), LINE("# ---- block ----"), {nullptr, "k", "1", "7"}, LINE(""), LINE("")},
         "# ---- block ----\nk=7\n\n",
         "# ---- block ----\nk=1\n\n"},
        {"blank lines only empty both files", "a=1", "a=2", {LINE(""), LINE("")}, "", ""},
        {"no requests leave both files untouched", "a=1\n# x", "junk", {}, "a=1\n# x", "junk"},
        {"no requests create nothing", nullptr, nullptr, {}, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one directory, so both files are removed first; a row with a null text
        // must start without that file.
        unlink(cur_file.c_str());
        unlink(def_file.c_str());
        if (c.cfg_text) put(cur_file, c.cfg_text);
        if (c.def_text) put(def_file, c.def_text);
        cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
        ASSERT_NE(nullptr, cfg);
        for (const Step &s : c.steps) {
            if (!s.key) {
                // cfg_line takes writable text, so the literal is copied into a string of its own.
                std::string line = s.def;
                cfg_line(cfg, line.data());
            } else {
                // Comparing through show tells a null result from an empty value, which the "k="
                // row needs.
                EXPECT_EQ(show(s.expect), show(cfg_group_str(cfg, s.group, s.key, s.def))) << s.key;
            }
        }
        EXPECT_EQ(0, cfg_make(cfg));
        EXPECT_EQ(c.cfg_after ? opt(c.cfg_after) : std::nullopt, get(cur_file));
        EXPECT_EQ(c.def_after ? opt(c.def_after) : std::nullopt, get(def_file));
        // The lock file taken for the rebuild must be gone once cfg_make returns.
        EXPECT_FALSE(exists(cur_file + ".lock"));
        cfg_free(cfg);
    }
}

// Files as users edit them by hand: an old value commented out above or below the new one, a
// comment naming the key, notes above and below keys, blocks of notes with blank lines. The
// user's value is found, and the rebuild keeps it with the user's notes: a block of comments,
// with its blank lines, goes with the key line that follows it, and the notes under a key line
// that a blank line ends (or the group's end) with that key line. The next start's rebuild
// leaves the file as it is.
TEST_F(Cfg, HandEditedFiles) {
    // In "notes travel with their keys" the file has b before a but the program asks for a first,
    // so a's two notes move up with a=1, and b's note follows with b=2. In "two old values
    // commented out", "#poll_interval = 150" comes back as "# poll_interval= 150": the blank
    // before '=' belongs to the key and is trimmed, the one after it belongs to the value and
    // stays.
    struct Case {
        const char *name;
        const char *cfg_text;
        std::vector<Step> steps;
        const char *cfg_after;
    } cases[] = {
        {"old value commented out above",
         "# poll_interval=100 \npoll_interval=250",
         {{nullptr, "poll_interval", "100", "250"}},
         "# poll_interval=100\npoll_interval=250"},
        {"old value commented out below",
         "poll_interval=250\n# poll_interval=100",
         {{nullptr, "poll_interval", "100", "250"}},
         "poll_interval=250\n# poll_interval=100"},
        {"two old values commented out",
         "# poll_interval=100\n#poll_interval = 150\npoll_interval=250",
         {{nullptr, "poll_interval", "100", "250"}},
         "# poll_interval=100\n# poll_interval= 150\npoll_interval=250"},
        {"commented lines only",
         "# poll_interval=100\n# poll_interval=150",
         {{nullptr, "poll_interval", nullptr, nullptr}},
         "# poll_interval=100\n# poll_interval=150"},
        {"comment naming the key",
         "# tcp_port\ntcp_port=9000",
         {{nullptr, "tcp_port", "8008", "9000"}},
         "# tcp_port\ntcp_port=9000"},
        {"notes travel with their keys",
         "# b's note\nb=2\n\n# a's note\n# more\na=1",
         {{nullptr, "a", "0", "1"}, {nullptr, "b", "0", "2"}},
         "# a's note\n# more\na=1\n# b's note\nb=2"},
        {"notes of a dropped key go with it",
         "a=1\n# old's note\nold=5\n# below old",
         {{nullptr, "a", "0", "1"}},
         "a=1"},
        {"a second uncommented line is dropped", "k=1\n# k=0\nk=2", {{nullptr, "k", "0", "1"}}, "k=1\n# k=0"},
        {"two blocks of notes with blank lines",
         "# site 12: do not change tcp_port\n\ntcp_port=9000\ninactivity_timeout=70000\n# was 10000\n\n"
         "# logger block\n\n# by hand\n\nlogger_enabled=1\n# end of the file",
         {{nullptr, "tcp_port", "8008", "9000"},
          {nullptr, "inactivity_timeout", "10000", "70000"},
          LINE(""),
          {nullptr, "logger_enabled", "0", "1"}},
         "# site 12: do not change tcp_port\n\ntcp_port=9000\ninactivity_timeout=70000\n# was 10000\n\n"
         "# logger block\n\n# by hand\n\nlogger_enabled=1\n# end of the file"},
        {"notes below a block's last key, and the next block",
         "poll_interval=100\ninactivity_timeout=70000\n# was 10000",
         {{nullptr, "poll_interval", "100", "100"},
          {nullptr, "inactivity_timeout", "10000", "70000"},
          LINE(""),
          {nullptr, "greeting", "hi", "hi"}},
         "poll_interval=100\ninactivity_timeout=70000\n# was 10000\n\ngreeting=hi"},
        {"notes that a blank line ends, and no blank line asked for",
         "a=1\n# a's note\n\nb=2",
         {{nullptr, "a", "0", "1"}, {nullptr, "b", "0", "2"}},
         "a=1\n# a's note\n\nb=2"},
        {"a block between blank lines, and no blank line asked for",
         "a=1\n\n# b's block\n\nb=2",
         {{nullptr, "a", "0", "1"}, {nullptr, "b", "0", "2"}},
         "a=1\n\n# b's block\n\nb=2"},
        {"an old value of a dropped key goes with it", "b=1\nc=2\n# b=0", {{nullptr, "c", "0", "2"}}, "c=2"},
        {"groups",
         "port=1\n[net]\n# ip=10.0.0.1\nip=10.0.0.2\n[web]\n# ip\nip=10.0.0.3\n# ip=10.0.0.9",
         {{nullptr, "port", "0", "1"}, {"net", "ip", "0", "10.0.0.2"}, {"web", "ip", "0", "10.0.0.3"}},
         "port=1\n[net]\n# ip=10.0.0.1\nip=10.0.0.2\n[web]\n# ip\nip=10.0.0.3\n# ip=10.0.0.9"},
        {"same key in another group", "[net]\n# ip=1\n[web]\nip=2", {{"net", "ip", nullptr, nullptr}}, "[net]\n# ip=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // cfg_make creates the defaults file, so one left by the previous row would feed its
        // values into this one.
        unlink(def_file.c_str());
        put(cur_file, c.cfg_text);
        // Two starts: the second one reads what the first wrote and leaves it as it is.
        for (int start = 0; start < 2; start++) {
            // A new context is needed for each start, because the lines are read when the context
            // is opened.
            cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
            ASSERT_NE(nullptr, cfg);
            for (const Step &s : c.steps)
                EXPECT_EQ(show(s.expect), show(cfg_group_str(cfg, s.group, s.key, s.def))) << s.key;
            EXPECT_EQ(0, cfg_make(cfg));
            EXPECT_EQ(opt(c.cfg_after), get(cur_file)) << "start " << start;
            cfg_free(cfg);
        }
    }
}

// Random hand-edited files (keys, notes, blank lines, old values commented out, groups, lines
// that are dropped) and random programs (keys, blank lines, groups in order): the second start
// leaves what the first one wrote. With every key of a file without groups requested, every note
// of it is kept.
TEST_F(Cfg, RebuildOfRandomFilesIsKeptByTheNextStart) {
    // The fixed seed gives the same sequence of numbers on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(41);
    const char *const keys[] = {"a", "b", "c", "d", "e"};
    for (int round = 0; round < 300; round++) {
        // Odd rounds request all five keys and write no group headers and no commented old values,
        // which are the conditions for checking that notes survive. Even rounds mix groups and ask
        // for a random part of the keys.
        const bool every_key = round % 2 == 1;
        std::string text;
        // Numbering makes each note's text unique. Equal comments are kept once, so repeated notes
        // would vanish by rule and spoil the check below.
        int notes = 0;
        for (int i = 0, n = static_cast<int>(rng() % 12); i < n; i++) {
            const std::string key = keys[rng() % 5];
            const unsigned kind = rng() % 12;
            if (kind < 3) text += key + "=" + std::to_string(rng() % 3) + "\n";
            else if (kind < 6) text += "# note" + std::to_string(notes++) + "\n";
            else if (kind < 8) text += "\n";
            else if (kind == 8) text += every_key ? "#\n" : "# " + key + "=x\n";  // an old value
            else if (kind == 9) text += "  # " + key + " \r\n";                   // a comment naming a key
            else if (kind == 10) text += every_key ? "junk\n" : std::string("[") + (rng() % 2 ? "g" : "h") + "]\n";
            else text += key + " = y \r\n";
        }
        // Covers files whose last line has no '\n'. Just that one character goes, so a line ending
        // in CR LF keeps its '\r'.
        if (rng() % 2 && !text.empty()) text.pop_back();
        std::vector<Step> steps;
        if (every_key) {
            for (const char *k : keys) {
                if (rng() % 3 == 0) steps.push_back(LINE(""));
                steps.push_back({nullptr, k, "v", nullptr});
            }
            // Blank-line requests are shuffled along with the keys, so they can end up first, last
            // or next to each other.
            std::shuffle(steps.begin(), steps.end(), rng);
        } else {
            const char *group = nullptr;  // top level, then "g", then "h": never back
            for (int i = 0, n = static_cast<int>(rng() % 8); i < n; i++) {
                if (rng() % 4 == 0) group = !group ? "g" : "h";
                if (rng() % 4 == 0) steps.push_back(LINE(""));
                else steps.push_back({group, keys[rng() % 5], "v", nullptr});
            }
        }
        SCOPED_TRACE(text);
        unlink(def_file.c_str());
        put(cur_file, text);
        // Holds what the first start wrote; the second start must leave exactly this text.
        opt first;
        for (int start = 0; start < 2; start++) {
            cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
            for (const Step &st : steps) {
                if (st.key) {
                    cfg_group_str(cfg, st.group, st.key, st.def);
                } else {
                    std::string line = st.def;
                    cfg_line(cfg, line.data());
                }
            }
            EXPECT_EQ(0, cfg_make(cfg));
            cfg_free(cfg);
            if (start == 0) first = get(cur_file);
        }
        EXPECT_EQ(first, get(cur_file));
        // Notes are carried by the key lines near them, so they are looked for when the file has
        // at least one uncommented key, written as "a=" or "a =".
        bool has_key = false;
        for (const char *k : keys)
            has_key = has_key || text.find(std::string(k) + "=") != std::string::npos ||
                text.find(std::string(k) + " =") != std::string::npos;
        // The line break at the end of the search text keeps "# note1" from matching "# note10".
        // One is added to the file's text as well, so that a note on an unterminated last line is
        // found.
        for (int i = 0; every_key && has_key && i < notes; i++)
            EXPECT_NE(std::string::npos, (*first + "\n").find("# note" + std::to_string(i) + "\n")) << i;
    }
}

TEST_F(Cfg, RebuildWithoutDefaultsFile) {
    put(cur_file, "old=1\nport=9000");
    // With a null defaults path the rebuild touches config.cfg alone. The new key tcp comes first
    // because it was asked for first, and old disappears.
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    ASSERT_NE(nullptr, cfg);
    EXPECT_STREQ("8008", cfg_str(cfg, "tcp", "8008"));
    EXPECT_STREQ("9000", cfg_str(cfg, "port", "1"));
    EXPECT_EQ(0, cfg_make(cfg));
    EXPECT_EQ(opt("tcp=8008\nport=9000"), get(cur_file));
    EXPECT_FALSE(exists(def_file));
    cfg_free(cfg);
}

TEST_F(Cfg, WrittenOnlyWhenChanged) {
    put(cur_file, "name=svc\nport=9000");
    put(def_file, "name=svc\nport=8008");
    // The files already hold what the rebuild would produce, so these numbers must stay the same
    // through two runs of two rebuilds and a save each.
    ino_t cfg_ino = inode(cur_file), def_ino = inode(def_file);
    for (int run = 0; run < 2; run++) {
        cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
        cfg_str(cfg, "name", "svc");
        cfg_str(cfg, "port", "8008");
        EXPECT_EQ(0, cfg_make(cfg));
        EXPECT_EQ(0, cfg_make(cfg));
        EXPECT_EQ(0, cfg_save(cfg));
        cfg_free(cfg);
    }
    EXPECT_EQ(cfg_ino, inode(cur_file));
    EXPECT_EQ(def_ino, inode(def_file));

    // The first rebuild of a changed pair writes both; later ones nothing.
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
    cfg_str(cfg, "name", "svc");
    // The temporary string lives until the end of this full statement, so the pointer is valid for
    // the duration of the call. The blank line it asks for alters the text of both files.
    cfg_line(cfg, std::string("").data());
    cfg_str(cfg, "port", "8008");
    EXPECT_EQ(0, cfg_make(cfg));
    EXPECT_NE(cfg_ino, inode(cur_file));
    EXPECT_NE(def_ino, inode(def_file));
    cfg_ino = inode(cur_file);
    def_ino = inode(def_file);
    EXPECT_EQ(0, cfg_make(cfg));
    EXPECT_EQ(cfg_ino, inode(cur_file));
    EXPECT_EQ(def_ino, inode(def_file));
    EXPECT_EQ(opt("name=svc\n\nport=9000"), get(cur_file));
    cfg_free(cfg);
}

TEST_F(Cfg, NewFilesAreOwnerOnly) {
    // With no umask in the way, the mode seen below is the one the module itself asked for.
    mode_t old = umask(0);
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
    cfg_str(cfg, "k", "v");
    EXPECT_EQ(0, cfg_make(cfg));
    cfg_free(cfg);
    // The umask belongs to the whole process, so it is restored before the ASSERTs, which could
    // leave the test early.
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(cur_file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(def_file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(Cfg, TextsLiveAcrossRebuilds) {
    put(cur_file, "a=1\n# c=keep");
    put(def_file, "b=2");
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
    const char *a = cfg_str(cfg, "a", "x");
    const char *b = cfg_str(cfg, "b", "y");
    // A lookup that finds no value still registers the key, which is why "# c=keep" survives the
    // rebuild.
    EXPECT_EQ(nullptr, cfg_str(cfg, "c", nullptr));
    EXPECT_EQ(0, cfg_make(cfg));
    EXPECT_EQ(0, cfg_make(cfg));
    EXPECT_STREQ("1", a);  // borrowed from lines that the rebuilds replaced
    EXPECT_STREQ("2", b);
    EXPECT_STREQ("1", cfg_str(cfg, "a", "x"));
    // b was set in config.default alone and is now copied into config.cfg. The defaults file below
    // takes the program's x for a, keeps its own b=2, and gets a placeholder for c.
    EXPECT_EQ(opt("a=1\nb=2\n# c=keep"), get(cur_file));
    EXPECT_EQ(opt("a=x\nb=2\n# c=<string>"), get(def_file));
    cfg_free(cfg);
}

// ---- getters ----

TEST_F(Cfg, Getters) {
    // Number parsing skips leading blanks and stops at the first character that does not fit, so "
    // -12abc" gives -12. A key that is present with empty or non-numeric text gives 0 and not the
    // default, as e and n show.
    put(cur_file, "i=  -12abc\nu=18446744073709551615\nd=2.5\ne=\nn=x");
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    EXPECT_EQ(-12, cfg_int(cfg, "i", 5));
    EXPECT_EQ(UINT64_MAX, cfg_uint(cfg, "u", 5));
    EXPECT_DOUBLE_EQ(2.5, cfg_dbl(cfg, "d", 1.0));
    EXPECT_EQ(0, cfg_int(cfg, "e", 5));  // empty text
    EXPECT_EQ(0, cfg_int(cfg, "n", 5));
    // A numeric default is turned into text and parsed back, so the extreme value checks that
    // nothing is lost on the way.
    EXPECT_EQ(INT64_MIN, cfg_int(cfg, "imin", INT64_MIN));
    EXPECT_EQ(42u, cfg_uint(cfg, "unew", 42));
    EXPECT_DOUBLE_EQ(0.1, cfg_dbl(cfg, "dnew", 0.1));
    EXPECT_STREQ("dyn", cfg_str_freedef(cfg, "f", strdup("dyn")));
    // Without a key or a context there is no entry to read or register, so the result is null even
    // though a default was passed.
    EXPECT_EQ(nullptr, cfg_str(cfg, nullptr, "x"));
    EXPECT_EQ(nullptr, cfg_str(nullptr, "k", "x"));
    EXPECT_EQ(0, cfg_make(cfg));
    // Values from the file are written back as their original text, not as the parsed number: i
    // keeps its blanks and the "abc".
    EXPECT_EQ(opt("i=  -12abc\nu=18446744073709551615\nd=2.5\ne=\nn=x\nimin=-9223372036854775808\n"
                  "unew=42\ndnew=0.1\nf=dyn"),
              get(cur_file));
    cfg_free(cfg);
}

TEST_F(Cfg, ExistAndCount) {
    // Six entries: a, the commented b, the note, the blank line, the header and c. Existence looks
    // at top-level keys of config.cfg, commented ones included, so c in its group and d in the
    // defaults file give 0.
    put(cur_file, "a=1\n# b=2\n# note\n\n[g]\nc=3");
    put(def_file, "d=4");
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
    EXPECT_EQ(1, cfg_exist(cfg, "a"));
    EXPECT_EQ(1, cfg_exist(cfg, "b"));
    EXPECT_EQ(0, cfg_exist(cfg, "note"));
    EXPECT_EQ(0, cfg_exist(cfg, "c"));
    EXPECT_EQ(0, cfg_exist(cfg, "d"));
    EXPECT_EQ(0, cfg_exist(nullptr, "a"));
    EXPECT_EQ(6, cfg_count(cfg));
    EXPECT_EQ(0, cfg_count(nullptr));
    cfg_free(cfg);
}

TEST_F(Cfg, Paths) {
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    // Absolute paths and URLs come back unchanged; relative ones are taken from the executable's
    // directory, not the working directory.
    EXPECT_STREQ("/abs/file", cfg_path(cfg, "p1", "/abs/file"));
    EXPECT_STREQ("http://host/x", cfg_path(cfg, "p2", "http://host/x"));
    // "x/.." cancels out, leaving /data/db.kvdb below the executable's directory.
    EXPECT_EQ(exe_dir() + "/data/db.kvdb", show(cfg_path(cfg, "p3", "./data/x/../db.kvdb")));
    EXPECT_EQ(exe_dir().substr(0, exe_dir().rfind('/')) + "/other", show(cfg_path(cfg, "p4", "../other")));
    // The first part climbs exactly to the root, so the further "../" would step above it, and
    // such a path gives null.
    EXPECT_EQ(nullptr, cfg_path(cfg, "p5", (from_exe_dir("/") + "../x").c_str()));
    EXPECT_EQ(nullptr, cfg_path(cfg, "p6", nullptr));
    cfg_free(cfg);

    // A name starting with "./" or "/" is kept as it stands, while a bare file name is placed
    // beside the executable.
    EXPECT_EQ(opt("./x.cfg"), cfg_get_file_path("./x.cfg"));
    EXPECT_EQ(opt("/a/b.cfg"), cfg_get_file_path("/a/b.cfg"));
    EXPECT_EQ(opt(exe_dir() + "/config.cfg"), cfg_get_file_path("config.cfg"));
    EXPECT_EQ(std::nullopt, cfg_get_file_path(nullptr));
    EXPECT_EQ(nullptr, cfg_open(nullptr, nullptr));
    cfg_free(nullptr);
    EXPECT_EQ(-1, cfg_make(nullptr));
}

// ---- editing single values ----

TEST_F(Cfg, SetValues) {
    // The final line break matters here: it is read as a blank entry that belongs to group g, and
    // it shows up again in the expected text.
    put(cur_file, "a=1\n# b=2\n[g]\nc=3\n");
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    const char *old_a = cfg_str(cfg, "a", nullptr);
    EXPECT_STREQ("10", cfg_set_str(cfg, "a", "10"));
    EXPECT_STREQ("1", old_a);                                       // the replaced text stays valid
    EXPECT_STREQ("20", cfg_set_str(cfg, "b", "20"));                // commented line becomes a value
    EXPECT_EQ(nullptr, cfg_set_group_str(cfg, "g", "c", nullptr));  // value line becomes commented
    EXPECT_STREQ("new", cfg_set_str(cfg, " d ", "new"));            // after the last top-level line
    EXPECT_EQ(-7, cfg_set_group_int(cfg, "g", "e", -7));
    EXPECT_EQ(UINT64_MAX, cfg_set_group_uint(cfg, "h", "f", UINT64_MAX));
    EXPECT_EQ(5, cfg_set_int(cfg, "i", 5));
    EXPECT_EQ(6u, cfg_set_uint(cfg, "u", 6));
    EXPECT_EQ(nullptr, cfg_set_str(nullptr, "a", "1"));
    EXPECT_EQ(nullptr, cfg_set_str(cfg, nullptr, "1"));
    // A save writes the list of config.cfg as it stands. It drops nothing for lack of a request,
    // unlike cfg_make.
    EXPECT_EQ(0, cfg_save(cfg));
    // d, i and u go in before [g], after the last top-level line. e follows the blank entry that
    // ended group g, and h did not exist, so its header is written first.
    EXPECT_EQ(opt("a=10\nb=20\nd=new\ni=5\nu=6\n[g]\n# c=<string>\n\ne=-7\n[h]\nf=18446744073709551615"),
              get(cur_file));
    cfg_free(cfg);
}

TEST_F(Cfg, SetRefusesLineBreaks) {
    put(cur_file, "a=1");
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    // A line break inside a part would turn one entry into several when the file is read again: a
    // set to "2\nb=3" would come back as two keys. Trimming does not excuse a break at the end of
    // a key, so "k\r\n" is refused too.
    struct {
        const char *group, *key, *value;
    } cases[] = {
        {nullptr, "a", "2\nb=3"}, {nullptr, "a", "2\r"}, {nullptr, "a\nb", "2"},  {nullptr, "new", "x\ny"},
        {"g\n[h]", "k", "v"},     {"g\r", "k", "v"},     {nullptr, "k\r\n", "v"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nullptr, cfg_set_group_str(cfg, c.group, c.key, c.value)) << c.key;
        // A number's text has no line break, so the integer setter must refuse just the rows with
        // a break in the key or group. It reports the refusal as 0.
        if (strpbrk(c.key, "\r\n") || (c.group && strpbrk(c.group, "\r\n"))) {
            EXPECT_EQ(0, cfg_set_group_int(cfg, c.group, c.key, 5)) << c.key;
        }
    }
    EXPECT_EQ(opt("a=1"), cfg_get_vector_text(cfg->current));
    EXPECT_EQ(1, cfg_count(cfg));
    cfg_free(cfg);
}

TEST_F(Cfg, SetBesideACommentNamingTheKey) {
    // The comment's text equals the key, but it is not a line for that key. The first set has to
    // add a key line below it, and the second must update that line and not add another.
    put(cur_file, "# port");
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    EXPECT_STREQ("80", cfg_set_str(cfg, "port", "80"));
    EXPECT_EQ(81, cfg_set_int(cfg, "port", 81));
    EXPECT_EQ(opt("# port\nport=81"), cfg_get_vector_text(cfg->current));
    cfg_free(cfg);
}

TEST_F(Cfg, SaveKeepsFinalLineEnd) {
    put(cur_file, "a=1\n");
    ino_t ino = inode(cur_file);
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    EXPECT_EQ(0, cfg_save(cfg));
    EXPECT_EQ(ino, inode(cur_file));  // unchanged text: not written
    EXPECT_EQ(2, cfg_set_int(cfg, "a", 2));
    EXPECT_EQ(0, cfg_save(cfg));
    EXPECT_EQ(opt("a=2\n"), get(cur_file));
    EXPECT_EQ(-1, cfg_save(nullptr));
    cfg_free(cfg);
}

// ---- failed writes ----

// Limits the size of files this process may write, so that writing a temporary file fails.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The default action of this signal ends the process. When it is ignored, a write past the
        // limit fails with EFBIG, the value the tests expect.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit r = old_;
        // Lowering the soft limit alone lets the destructor raise it again without privileges.
        r.rlim_cur = bytes;
        ok_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    // The limit goes back before the signal handler does, so at no moment is the low limit in
    // force with the deadly default action. The limit covers the whole process, so objects of this
    // class should live in short scopes.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

  private:
    struct rlimit old_;
    void (*old_handler_)(int);
    bool ok_;
};

std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns names in no fixed order, so they are sorted for comparison. Hidden names are
    // included, so a leftover temporary file shows up.
    std::sort(names.begin(), names.end());
    return names;
}

bool can_limit_file_size() {
    // The probe undoes itself when it goes out of scope, so the caller continues under the normal
    // limit.
    FileSizeLimit limit(16);
    return limit.ok();
}

TEST_F(Cfg, FailedWriteLeavesFilesIntact) {
    if (!can_limit_file_size()) GTEST_SKIP() << "cannot limit the file size";
    const std::string long_value(64, 'x');
    put(cur_file, "k=old");
    put(def_file, "k=d");
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
    cfg_str(cfg, "k", long_value.c_str());
    {
        FileSizeLimit limit(16);
        // The rebuilt texts equal the files, so no write is tried and the limit is not reached.
        EXPECT_EQ(0, cfg_make(cfg));  // both texts unchanged: nothing to write
        cfg_str(cfg, "big", long_value.c_str());
        // The defaults text would be "k=d", a line break, "big=" and 64 characters, 72 bytes
        // against a limit of 16. The error number of the failed write is the return value.
        EXPECT_EQ(EFBIG, cfg_make(cfg));  // config.default's text is too long
    }
    EXPECT_EQ(opt("k=old"), get(cur_file));  // not written after a failed config.default
    EXPECT_EQ(opt("k=d"), get(def_file));
    // The names prove that neither a temporary file nor the lock is left behind after the failure.
    EXPECT_EQ((std::vector<std::string>{"config.cfg", "config.default"}), dir_entries(dir));

    // The hashes were not updated: the next rebuild writes both.
    EXPECT_EQ(0, cfg_make(cfg));
    EXPECT_EQ(opt("k=old\nbig=" + long_value), get(cur_file));
    EXPECT_EQ(opt("k=d\nbig=" + long_value), get(def_file));
    cfg_free(cfg);
}

TEST_F(Cfg, FailedCurrentWriteAfterDefault) {
    if (!can_limit_file_size()) GTEST_SKIP() << "cannot limit the file size";
    const std::string long_value(64, 'x'), other_value(40, 'y');
    const std::string original = "k=" + long_value + "\nold=1";
    put(cur_file, original);
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
    EXPECT_EQ(long_value, show(cfg_str(cfg, "k", "2")));
    {
        FileSizeLimit limit(32);
        // "k=2" is 3 bytes and fits into 32, so the defaults file is written first; config.cfg
        // needs 66 bytes and fails. The two files are thus not replaced as one unit.
        EXPECT_EQ(EFBIG, cfg_make(cfg));  // config.default written, config.cfg too long
        EXPECT_EQ(opt(original), get(cur_file));
        EXPECT_EQ(opt("k=2"), get(def_file));
        cfg_set_str(cfg, "k", other_value.c_str());
        EXPECT_EQ(EFBIG, cfg_save(cfg));
        EXPECT_EQ(opt(original), get(cur_file));
    }
    EXPECT_EQ(0, cfg_save(cfg));  // the failures left the hash alone: written now
    // old=1 is missing although the rebuild's write failed: the list in memory had already been
    // rebuilt, and the save writes that list.
    EXPECT_EQ(opt("k=" + other_value), get(cur_file));
    EXPECT_EQ((std::vector<std::string>{"config.cfg", "config.default"}), dir_entries(dir));
    cfg_free(cfg);
}

// A file that is there but cannot be read (no permission: the owner's file of a console run as
// root; a FIFO; a directory) reads as no lines, is named with the reason, and is never written:
// neither a rebuild nor a save replaces it, and a rebuild leaves the other file alone too. The
// configuration is opened with the file-system rights of an unprivileged user.
TEST_F(Cfg, FileThatCannotBeReadIsNeverWritten) {
    enum Kind { ROOT_ONLY, FIFO, DIRECTORY };
    struct Case {
        const char *name;
        bool in_current;  // config.cfg, else config.default
        Kind kind;
        const char *reason;
    } cases[] = {
        {"config.cfg without permission", true, ROOT_ONLY, "Permission denied"},
        {"config.cfg a FIFO", true, FIFO, "not a regular file"},
        {"config.cfg a directory", true, DIRECTORY, "Is a directory"},
        {"config.default without permission", false, ROOT_ONLY, "Permission denied"},
        {"config.default a FIFO", false, FIFO, "not a regular file"},
    };
    // The unprivileged user must be able to create files here, otherwise a refusal could come from
    // the directory and not from the file under test.
    ASSERT_EQ(0, chmod(dir.c_str(), 0777));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &bad = c.in_current ? cur_file : def_file;
        const std::string &other = c.in_current ? def_file : cur_file;
        for (const std::string &f : {cur_file, def_file}) {
            // The path may be a file, a FIFO or a directory from the previous row. One of the two
            // calls removes it, and the failure of the other is ignored.
            unlink(f.c_str());
            rmdir(f.c_str());
        }
        put(other, "k=other");
        chmod(other.c_str(), 0666);
        if (c.kind == ROOT_ONLY) {
            put(bad, "k=mine\n# my note");
            ASSERT_EQ(0, chmod(bad.c_str(), 0600));
        } else if (c.kind == FIFO) {
            // Opening a FIFO for reading normally blocks until a writer appears, so a module that
            // did not check the file type could hang in this row.
            ASSERT_EQ(0, mkfifo(bad.c_str(), 0666));
        } else {
            ASSERT_EQ(0, mkdir(bad.c_str(), 0755));
        }
        // On Linux, moving the file-system user id away from 0 also takes away root's right to
        // bypass file permissions, so mode 0600 now denies access.
        setfsuid(65534);
        // setfsuid reports the previous id and no error. A second call with an invalid id changes
        // nothing and so reveals the id in force.
        if (setfsuid(static_cast<uid_t>(-1)) != 65534) {
            setfsuid(0);
            GTEST_SKIP() << "cannot change the file-system user";
        }
        cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
        // Copied into a string because it is compared after the context is freed. From here to the
        // return to user 0 no fatal check is used, as leaving early would keep the reduced rights
        // for later tests.
        std::string why = cfg_unreadable(cfg);
        EXPECT_EQ("other", show(cfg_str(cfg, "k", nullptr)));
        int made = cfg_make(cfg);
        cfg_set_str(cfg, "k", "new");
        int saved = cfg_save(cfg);
        cfg_free(cfg);
        setfsuid(0);
        EXPECT_EQ(bad + " cannot be read: " + c.reason, why);
        EXPECT_NE(0, made);
        // A save deals with config.cfg alone, so it must fail when that is the unreadable file and
        // succeed when the defaults file is.
        EXPECT_EQ(c.in_current, saved != 0);
        struct stat st;
        ASSERT_EQ(0, lstat(bad.c_str(), &st));
        EXPECT_EQ(c.kind == FIFO, S_ISFIFO(st.st_mode));
        EXPECT_EQ(c.kind == DIRECTORY, S_ISDIR(st.st_mode));
        if (c.kind == ROOT_ONLY) {
            EXPECT_EQ(opt("k=mine\n# my note"), get(bad));
        }
        // With an unreadable defaults file the rebuild leaves config.cfg as it was, and it is the
        // later save that stores k=new there.
        EXPECT_EQ(opt(c.in_current ? "k=other" : "k=new"), get(other));
        EXPECT_FALSE(exists(cur_file + ".lock"));
    }
}

TEST_F(Cfg, PathWithDotsIsReadOnly) {
    std::string sub = dir + "/sub";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    put(cur_file, "k=1");
    // The directory sub has to exist, since the system resolves "sub/.." step by step. The path
    // then leads to the same config.cfg, which can be read but not saved through this name.
    std::string dotted = sub + "/../config.cfg";
    cfg_ctx *cfg = cfg_open(dotted.c_str(), nullptr);
    EXPECT_STREQ("1", cfg_str(cfg, "k", "0"));
    cfg_set_str(cfg, "k", "2");
    EXPECT_NE(0, cfg_save(cfg));
    EXPECT_EQ(opt("k=1"), get(cur_file));
    cfg_free(cfg);
}

// ---- "@FILE:" indirection ----

TEST_F(Cfg, FileIndirection) {
    const std::string other = dir + "/other.cfg";
    const std::string rel = from_exe_dir(other);
    // loop refers to its own line in this same file, so following it without a stop would not end.
    put(other, "user=alice\nport=7\nloop=@FILE:" + rel + ":loop");
    // The form is @FILE:path:key:default, with the path taken below the executable's directory.
    // Without a key, the key being looked up is used, so port finds 7. The default is the whole
    // rest of the text, so c gives "x:y". An absolute path is placed below the executable's
    // directory too, so e does not find the file and gives its default. With an empty path the
    // result is null, even where h names a default.
    put(cur_file,
        "a=@FILE:" + rel +
            ":user:nobody\n"
            "b=@FILE:" +
            rel +
            ":missing:nobody\n"
            "port=@FILE:" +
            rel +
            "\n"
            "c=@FILE:" +
            rel +
            ":missing:x:y\n"
            "d=@FILE:" +
            rel +
            ":missing\n"
            "e=@FILE:" +
            other +
            ":user:abs-below-exe-dir\n"
            "f=@FILE:" +
            dir +
            "/none.cfg:user:nofile\n"
            "loop=@FILE:" +
            rel +
            "\n"
            "g=@FILE:\n"
            "h=@FILE::user:x");
    const std::string original = *get(cur_file);
    const std::string before = *get(other);
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    EXPECT_EQ("alice", show(cfg_str(cfg, "a", nullptr)));
    EXPECT_EQ("nobody", show(cfg_str(cfg, "b", nullptr)));
    EXPECT_EQ("7", show(cfg_str(cfg, "port", nullptr)));
    EXPECT_EQ("x:y", show(cfg_str(cfg, "c", nullptr)));
    EXPECT_EQ("<NULL>", show(cfg_str(cfg, "d", nullptr)));
    EXPECT_EQ("abs-below-exe-dir", show(cfg_str(cfg, "e", nullptr)));
    EXPECT_EQ("nofile", show(cfg_str(cfg, "f", nullptr)));
    EXPECT_EQ("<NULL>", show(cfg_str(cfg, "loop", nullptr)));  // a cycle ends
    EXPECT_EQ("<NULL>", show(cfg_str(cfg, "g", nullptr)));
    EXPECT_EQ("<NULL>", show(cfg_str(cfg, "h", nullptr)));
    // The program default can hold the indirection too.
    const std::string via_default = "@FILE:" + rel + ":user";
    const char *i = cfg_str(cfg, "i", via_default.c_str());
    EXPECT_EQ("alice", show(i));
    // The rebuild writes the indirections back, not what they gave; the other file is untouched.
    EXPECT_EQ(0, cfg_make(cfg));
    // The file had no final line break, so the newly requested key is added after one.
    EXPECT_EQ(original + "\ni=" + via_default, get(cur_file));
    EXPECT_EQ(before, get(other));
    EXPECT_FALSE(exists(other + ".lock"));
    EXPECT_STREQ("alice", i);  // still valid after the rebuild
    cfg_free(cfg);
}

// ---- lock file ----

TEST_F(Cfg, LockTakenAndReleased) {
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    const std::string lock = cur_file + ".lock";
    EXPECT_EQ(lock, cfg->lock_path);
    // Opening takes the lock for reading and has already released it here.
    EXPECT_FALSE(exists(lock));
    cfg_lock(cfg);
    struct stat st;
    ASSERT_EQ(0, stat(lock.c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    cfg_unlock(cfg);
    EXPECT_FALSE(exists(lock));
    cfg_free(cfg);
}

TEST_F(Cfg, LockFileIsMadeInPlace) {
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    ASSERT_NE(nullptr, cfg);
    const std::string lock = cur_file + ".lock";
    // A stale lock is taken in place: the same file, emptied, dated now, nothing beside it.
    put(lock, "stale");
    // One second past the 60 second limit makes the lock stale, so it is taken over without a
    // wait.
    age_file(lock, -61);
    ino_t before = inode(lock);
    cfg_lock(cfg);
    struct stat st;
    ASSERT_EQ(0, stat(lock.c_str(), &st));
    EXPECT_EQ(before, st.st_ino);
    EXPECT_EQ(0, st.st_size);
    // Staleness is judged by the file time, so a lock taken over with its old date would at once
    // look stale to the next process. The 5 seconds allow for a slow run.
    EXPECT_LE(std::llabs((long long)(time(nullptr) - st.st_mtime)), 5);
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        // Skips "." and ".." but keeps hidden names starting with ".config", so a temporary file
        // made next to the lock would be noticed.
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' || strncmp(e->d_name, ".config", 7) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(std::vector<std::string>{"config.cfg.lock"}, names);
    cfg_unlock(cfg);
    // A lock path that is a symbolic link is not followed: what it points to stays as it was.
    const std::string target = dir + "/target";
    put(target, "keep");
    // The target is dated as stale too, so code that followed the link would treat it as a lock to
    // take over and empty it.
    age_file(target, -61);
    ASSERT_EQ(0, symlink(target.c_str(), lock.c_str()));
    cfg_lock(cfg);
    EXPECT_EQ(std::optional<std::string>("keep"), get(target));
    cfg_unlock(cfg);
    EXPECT_FALSE(exists(lock));
    cfg_free(cfg);
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    // The steady clock cannot jump when the system time is set, so the measured waits hold.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST_F(Cfg, LockWaitAndStaleness) {
    const std::string lock = cur_file + ".lock";
    put(cur_file, "k=1");
    // With the 60 second limit, locks aged 30 and 0 seconds are respected and one aged 61 is taken
    // over. The negative age puts the file an hour into the future; such a lock is also taken at
    // once.
    struct {
        int64_t age_s;
        bool waits;
    } cases[] = {{30, true}, {0, true}, {61, false}, {-3600, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.age_s);
        // A taken lock must end the wait at once: a long wait shows up as a slow, failing test.
        cfg_param_lock_wait_ms = c.waits ? 150 : 5000;
        put(lock, "");
        age_file(lock, -c.age_s);
        auto t0 = std::chrono::steady_clock::now();
        cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
        int64_t ms = elapsed_ms(t0);
        ASSERT_NE(nullptr, cfg);
        // When the wait runs out, opening does not fail: it goes on, reads the file, and removes
        // the lock.
        if (c.waits) EXPECT_GE(ms, 150);
        else EXPECT_LT(ms, 5000);
        EXPECT_FALSE(exists(lock));  // released after reading
        EXPECT_STREQ("1", cfg_str(cfg, "k", nullptr));
        cfg_free(cfg);
    }
}

TEST_F(Cfg, MakeWaitsForLock) {
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
    cfg_str(cfg, "k", "1");
    const std::string lock = cur_file + ".lock";
    // Created after the context was opened, so the time measured below is the wait of cfg_make
    // alone. The file is new and therefore not stale.
    put(lock, "");
    cfg_param_lock_wait_ms = 100;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, cfg_make(cfg));
    EXPECT_GE(elapsed_ms(t0), 100);
    EXPECT_FALSE(exists(lock));
    EXPECT_EQ(opt("k=1"), get(cur_file));
    cfg_free(cfg);
}

// ---- change check ----

TEST_F(Cfg, Changed) {
    put(cur_file, "k=1");
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), nullptr);
    // An interval of 0 lets each call look at the file, so the test needs no sleeps.
    cfg->check_interval_ms = 0;
    EXPECT_EQ(0, cfg_changed(cfg));
    put(cur_file, "k=2");
    cfg->check_interval_ms = 3600 * 1000;  // checked just now: too early
    EXPECT_EQ(0, cfg_changed(cfg));
    cfg->check_interval_ms = 0;
    EXPECT_EQ(1, cfg_changed(cfg));
    // The call before stored the new state, so one change is reported once.
    EXPECT_EQ(0, cfg_changed(cfg));
    EXPECT_STREQ("1", cfg_str(cfg, "k", nullptr));  // lines are not re-read
    unlink(cur_file.c_str());
    EXPECT_EQ(1, cfg_changed(cfg));  // reads as ""
    EXPECT_EQ(0, cfg_changed(cfg));
    EXPECT_EQ(0, cfg_changed(nullptr));
    cfg_free(cfg);

    // A rebuild stores the hash of what it wrote.
    cfg = cfg_open(cur_file.c_str(), nullptr);
    cfg->check_interval_ms = 0;
    cfg_str(cfg, "k", "v");
    EXPECT_EQ(0, cfg_make(cfg));
    EXPECT_EQ(0, cfg_changed(cfg));
    cfg_free(cfg);
}

// ---- debugging and JSON exports ----

TEST(CfgJson, VectorJson) {
    // Commented keys are exported like set ones, so b appears, while comments, blank lines and
    // keys without a value are left out. Groups become nested objects, and an empty value stays as
    // "".
    ptr_vector *list = parse("a=1\n# b=2\n# note\n\n[g]\nc=3\nd=\n[h]\ne=\"q\"\\");
    cfg_add_line(list, "h", "novalue", nullptr, 0, CFG_KIND_KEY);
    EXPECT_EQ("{\"a\":\"1\",\"b\":\"2\",\"g\":{\"c\":\"3\",\"d\":\"\"},\"h\":{\"e\":\"\\\"q\\\"\\\\\"}}",
              get_vector_json(list));
    cfg_free_vector(list);
    EXPECT_EQ("{}", get_vector_json(nullptr));
}

TEST_F(Cfg, CfgJson) {
    put(cur_file, "a=1");
    cfg_ctx *cfg = cfg_open(cur_file.c_str(), def_file.c_str());
    // No defaults file exists yet, so the "default" member is left out entirely.
    EXPECT_EQ(opt("{\"current\":{\"a\":\"1\"}}"), cfg_get_json(cfg));
    cfg_free(cfg);
    put(def_file, "[g]\nb=2");
    cfg = cfg_open(cur_file.c_str(), def_file.c_str());
    EXPECT_EQ(opt("{\"current\":{\"a\":\"1\"},\"default\":{\"g\":{\"b\":\"2\"}}}"), cfg_get_json(cfg));
    cfg_free(cfg);
    EXPECT_EQ(std::nullopt, cfg_get_json(nullptr));
}

TEST(CfgJson, Gpv) {
    // This splitter has simpler rules than the list reader: a header ends at the first ']', so
    // "[a]b]" gives a; keys and values keep their blanks; and text after a '\r' is cut off. An
    // unclosed '[' with a '=' later is a key.
    struct {
        const char *line;
        opt group, key, value;
    } cases[] = {
        {"[grp]x", "grp", {}, {}},
        {"[a]b]", "a", {}, {}},
        {"[]", "", {}, {}},
        {"#k=v", {}, {}, {}},
        {"k = v\rrest", {}, "k ", " v"},
        {" k=v=w", {}, " k", "v=w"},
        {"k=", {}, "k", ""},
        {"noeq", {}, {}, {}},
        {"[noclose=1", {}, "[noclose", "1"},
        {"", {}, {}, {}},
    };
    for (const auto &c : cases) {
        // The preset text shows whether each output is reset: one left at "stale" would fail the
        // comparison with nullopt.
        opt g = "stale", k = "stale", v = "stale";
        get_gpv(c.line, &g, &k, &v);
        EXPECT_EQ(c.group, g) << c.line;
        EXPECT_EQ(c.key, k) << c.line;
        EXPECT_EQ(c.value, v) << c.line;
    }
    opt g = "stale";
    get_gpv(nullptr, &g, nullptr, nullptr);
    EXPECT_EQ(std::nullopt, g);

    EXPECT_EQ("abc", strdupl(3, "abcdef"));
    EXPECT_EQ("", strdupl(0, "abc"));
    EXPECT_EQ("", strdupl(2, nullptr));
    // A negative length copies the whole string.
    EXPECT_EQ("abc", strdupl(-1, "abc"));
}

std::string config_json(const std::string &path, bool schema) {
    jstr js = {};
    if (schema) cfg_get_schema_json(path.c_str(), &js);
    else cfg_get_config_json(path.c_str(), &js);
    // The text is copied by its length before the buffer is freed on the next line.
    std::string out(js.buf, js.len);
    jstr_free(&js);
    return out;
}

TEST_F(Cfg, FileJson) {
    const std::string path = dir + "/config.shema";
    // The flat form puts the keys of both groups into one object and loses the headers. The schema
    // form nests them and numbers the groups from 0 in file order. The comment and the line
    // without '=' are skipped, and "=e" yields an empty key.
    put(path, "top=1\r\n\r\n# c=3\n[g1]\na=\"x\"\nnoeq\n[g2]\nb=2\r\n=e\n");
    EXPECT_EQ("{\"top\":\"1\",\"a\":\"\\\"x\\\"\",\"b\":\"2\",\"\":\"e\"}", config_json(path, false));
    EXPECT_EQ("{\"top\":\"1\",\"g1\":{\"index\":0,\"a\":\"\\\"x\\\"\"},\"g2\":{\"index\":1,\"b\":\"2\",\"\":\"e\"}}",
              config_json(path, true));
    EXPECT_EQ("{}", config_json(dir + "/missing", false));
    EXPECT_EQ("{}", config_json(dir + "/missing", true));
}

TEST_F(Cfg, ConfigsJson) {
    const std::string svc = dir + "/svc";
    ASSERT_EQ(0, mkdir(svc.c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir + "/.hidden").c_str(), 0700));
    // A directory with neither file is still listed, with two empty objects, whereas the hidden
    // one is left out although it holds a config.cfg.
    ASSERT_EQ(0, mkdir((dir + "/bare").c_str(), 0700));
    put(svc + "/config.cfg", "port=1");
    put(svc + "/config.shema", "[net]\nport=number");
    put(dir + "/.hidden/config.cfg", "x=1");

    // A null second argument asks for all subdirectories, a name for just that one. The call must
    // return 0 here even for a missing or null directory, where the output is "{}".
    auto run = [&](const char *d, const char *only) {
        jstr js = {};
        EXPECT_EQ(0, cfg_get_configs_json(d, only, "config.cfg", "config.shema", &js));
        std::string out(js.buf, js.len);
        jstr_free(&js);
        return out;
    };
    const std::string svc_json =
        "\"svc\":{\"schema\":{\"net\":{\"index\":0,\"port\":\"number\"}},\"data\":{\"port\":\"1\"}}";
    const std::string bare_json = "\"bare\":{\"schema\":{},\"data\":{}}";
    EXPECT_EQ("{" + svc_json + "}", run(dir.c_str(), "svc"));
    EXPECT_EQ("{" + bare_json + "}", run(dir.c_str(), "bare"));
    EXPECT_EQ("{}", run(dir.c_str(), "none"));
    std::string all = run(dir.c_str(), nullptr);
    // Directory order is not fixed, so either order of the two services is accepted.
    EXPECT_TRUE(all == "{" + svc_json + "," + bare_json + "}" || all == "{" + bare_json + "," + svc_json + "}") << all;
    EXPECT_EQ("{}", run((dir + "/missing").c_str(), nullptr));
    EXPECT_EQ("{}", run(nullptr, nullptr));
}

TEST(CfgDebug, Prints) {
    ptr_vector *list = parse("a=1\n# b\n[g]");
    // Output is collected from here until GetCapturedStdout, which also ends the capture, so
    // nothing else may print in between.
    testing::internal::CaptureStdout();
    cfg_debug(list, "current");
    std::string out = testing::internal::GetCapturedStdout();
    // Each line starts with '#' or a space for the commented flag, then the kind number. Null
    // parts are printed as "(null)".
    EXPECT_EQ("\n\n------------------ cfg vector current ------------------\n\n"
              "  1 (null) \t| a \t| 1 \n"
              "# 0 (null) \t| b \t| (null) \n"
              "  2 g \t| (null) \t| (null) \n",
              out);
    cfg_free_vector(list);
}

}  // namespace
