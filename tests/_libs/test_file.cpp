// File and path helpers, in a temporary directory per test.
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "file.h"
#include "testfs.h"

namespace {

// ---- independent helpers (plain system calls, not the module under test) ----

std::string slurp(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    // The marker keeps a file that cannot be opened apart from an empty one, so comparing with ""
    // also proves that the file is there.
    if (!f) return "<missing>";
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Writes in place: an existing file keeps its permission bits and a link is followed. The length
// comes from the string, so zero bytes are kept. A failed open ends just this helper, and the
// calling test goes on.
void put(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// Uses lstat, so a dangling link counts as present and a link is judged by its own name, not by
// its target.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Follows links, and gives 0 when the path cannot be read, which no expected mode in these tests
// equals.
unsigned perm(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
}

// A set makes comparisons independent of the order readdir gives. A directory that cannot be
// opened yields an empty set, so an empty result alone does not prove that the directory exists.
std::set<std::string> entries(const std::string &dir) {
    std::set<std::string> r;
    DIR *d = opendir(dir.c_str());
    if (!d) return r;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) r.insert(e->d_name);
    closedir(d);
    return r;
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = (char)(rng() & 0xFF);
    return s;
}

std::string exe_dir() {
    char buf[PATH_MAX];
    // readlink does not terminate its result, hence the byte held back here and the zero set at
    // buf[n].
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return "";
    buf[n] = 0;
    std::string s = buf;
    // Cuts at the last slash and drops it: "/x/bin/test" becomes "/x/bin".
    return s.substr(0, s.rfind('/'));
}

// The longest 32-bit int takes 11 characters, so with the "w" and the terminator 13 of the 16
// bytes are enough.
std::string wname(int i) {
    char b[16];
    snprintf(b, sizeof b, "w%d", i);
    return b;
}

// Each case in a temporary directory of its own (removed after TearDown has left it).
class FileTemp : public ::testing::Test {
  protected:
    // A fixed umask makes the permission checks independent of the caller's environment. The
    // starting directory is saved because several tests change into other ones.
    void SetUp() override {
        old_umask_ = umask(022);
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = tmp_.path;
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    }
    // Undoes the process-wide state a test may have changed: working directory, umask and the
    // table behind file_changed. Without the last step, paths seen in one test would still count
    // in the next.
    void TearDown() override {
        if (chdir(cwd_) != 0) ADD_FAILURE() << "chdir back";
        umask(old_umask_);
        file_change_free();
    }
    std::string p(const std::string &name) const { return dir_ + "/" + name; }

    TempDir tmp_;
    std::string dir_;
    char cwd_[PATH_MAX];
    mode_t old_umask_ = 022;
};

// Lowers a resource limit for the lifetime of the object (setrlimit works as root too).
class Limit {
  public:
    // Changes just the soft limit and leaves the hard one as it was, so the destructor may raise
    // the soft limit again without special rights.
    Limit(int resource, rlim_t soft) : resource_(resource) {
        getrlimit(resource_, &saved_);
        struct rlimit r = saved_;
        r.rlim_cur = soft;
        ok_ = setrlimit(resource_, &r) == 0;
        // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets
        // the write fail with EFBIG, which is what the tests look at.
        if (resource_ == RLIMIT_FSIZE) old_handler_ = signal(SIGXFSZ, SIG_IGN);
    }
    // Restores limit and signal handler at the end of the scope. The tests put the object in a
    // block of its own so that checks which need to open files run after it.
    ~Limit() {
        setrlimit(resource_, &saved_);
        if (resource_ == RLIMIT_FSIZE) signal(SIGXFSZ, old_handler_);
    }
    bool ok() const { return ok_; }

  private:
    int resource_;
    struct rlimit saved_;
    bool ok_ = false;
    void (*old_handler_)(int) = SIG_DFL;
};

// Whether writes past `limit` bytes really fail under RLIMIT_FSIZE here (emulators may not
// pass the limit on).
bool fsize_limit_works(const std::string &probe, rlim_t limit) {
    // The limit is lifted when this local object goes out of scope, on the early returns as well.
    Limit l(RLIMIT_FSIZE, limit);
    if (!l.ok()) return false;
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    // With a limit of 16 this is 64 bytes: the first write is cut to 16, the second starts at the
    // limit and must fail. If the limit is not enforced, the first write returns 64 and the answer
    // is false.
    std::string big(limit * 4, 'x');
    ssize_t a = write(fd, big.data(), big.size());
    ssize_t b = write(fd, big.data(), big.size());
    close(fd);
    unlink(probe.c_str());
    return a <= (ssize_t)limit && b < 0;
}

// Runs check in a child that must be done in 5 s (a call that blocks for ever would hang the
// test): 1 when check held, 0 when it did not, -1 when the child did not end in time.
int in_child(const std::function<bool()> &check) {
    pid_t pid = fork();
    // A failed fork is reported like a check that did not hold, so the caller's test fails instead
    // of passing unchecked.
    if (pid < 0) return 0;
    // _exit skips destructors and exit handlers, so the child neither removes the fixture's
    // directory nor prints output the parent has buffered. Whatever check changes stays in the
    // child's memory; the exit code is the one thing that comes back.
    if (pid == 0) _exit(check() ? 0 : 1);
    int status = -1;
    // 500 polls of 10 ms make up the 5 s. The loop also ends as soon as waitpid has collected the
    // child and filled in status.
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(10000);
    // If the loop already collected the child, this call returns -1 and leaves status alone. A
    // result of 0 means that the child is still running.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        // Waiting after the kill collects the child, so no zombie is left behind.
        waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal, such as a crash inside check, counts as a check that did not
    // hold.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

// ---- paths ----

TEST(FilePath, RealpathIsLexical) {
    // The rules are applied to the text alone. In "/a/./b//c/../d/" the "." and the empty parts
    // drop out and ".." takes away "c", which leaves "/a/b/d". A ".." with nothing left to take,
    // as in "a/../../b", gives no result, whereas "." gives an empty one. Names that merely
    // contain dots, like "..." or "..b", are ordinary names.
    struct {
        const char *in;
        const char *out;  // NULL: no result
    } cases[] = {
        {"/a/./b//c/../d/", "/a/b/d"},
        {"a/../../b", nullptr},
        {"/..", nullptr},
        {"/", "/"},
        {"", ""},
        {".", ""},
        {"./x", "x"},
        {"//a//", "/a"},
        {"a/b/..", "a"},
        {"a/./../b", "b"},
        {"/a/b/../../c", "/c"},
        {"...", "..."},
        {"a/..b/c", "a/..b/c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        auto r = file_realpath(c.in);
        char out[64];
        // The prefilled text shows that a refused path leaves an empty string in the caller's
        // buffer and not its old content.
        strcpy(out, "junk");
        char *o = file_realpath(c.in, out);
        if (c.out) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, c.out);
            EXPECT_EQ(o, out);
            EXPECT_STREQ(out, c.out);
        } else {
            EXPECT_FALSE(r.has_value());
            EXPECT_EQ(o, nullptr);
            EXPECT_STREQ(out, "");
        }
    }
    EXPECT_FALSE(file_realpath(nullptr).has_value());
    // Links are not resolved.
    EXPECT_EQ(*file_realpath("/proc/self/../x"), "/proc/x");
}

TEST_F(FileTemp, HereResolvesAgainstTheExecutable) {
    const std::string d = exe_dir();
    ASSERT_FALSE(d.empty());
    // The directory one level up, which a leading "../" has to lead to.
    const std::string parent = d.substr(0, d.rfind('/'));
    ASSERT_EQ(chdir(dir_.c_str()), 0);  // the working directory does not matter

    EXPECT_EQ(file_here(nullptr), nullptr);
    EXPECT_STREQ(file_here("config.cfg"), (d + "/config.cfg").c_str());
    EXPECT_STREQ(file_here("./logs/../config.cfg"), (d + "/config.cfg").c_str());
    EXPECT_STREQ(file_here("../gateway/config.cfg"), (parent + "/gateway/config.cfg").c_str());
    // An absolute path is also taken as lying below the executable's directory, not from the root.
    EXPECT_STREQ(file_here("/etc/passwd"), (d + "/etc/passwd").c_str());
    EXPECT_STREQ(file_here(".."), parent.c_str());
    EXPECT_STREQ(file_here_exe_path, d.c_str());

    std::string climb;
    // Makes one "../" more than d has slashes. For "/x/y" that is three: two reach the root and
    // the third goes beyond it. The answer is then an empty string, while a null argument gives a
    // null pointer.
    for (long i = 0; i <= (long)std::count(d.begin(), d.end(), '/'); i++) climb += "../";
    EXPECT_STREQ(file_here(climb.c_str()), "");

    const char *a = file_here("a");
    // file_exedir hands out a value of its own, so it must still hold its path after the next
    // file_here call has overwritten the shared buffer.
    auto copy = file_exedir("keep");
    file_here("b");
    EXPECT_EQ(a, file_here_path);  // one static buffer
    EXPECT_EQ(*copy, d + "/keep");
}

TEST_F(FileTemp, ExefileMakesWorkingDirectoryRelative) {
    const std::string d = exe_dir();
    char full[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", full, sizeof full - 1);
    ASSERT_GT(n, 0);
    full[n] = 0;
    // d has no trailing slash, so the rest of the full path starts with one. That is why "." plus
    // name is already a correct relative path below.
    const std::string name = std::string(full).substr(d.size());  // "/test_file"

    char out[FILE_PATH_MAX];
    // From a directory that does not contain the executable, the path must stay absolute.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_EQ(file_exefile(out), 0);
    EXPECT_STREQ(out, full);

    // From the executable's own directory the file becomes "." plus name and its directory just
    // ".".
    ASSERT_EQ(chdir(d.c_str()), 0);
    ASSERT_EQ(file_exefile(out), 0);
    EXPECT_EQ(std::string(out), "." + name);
    ASSERT_EQ(file_exepath(out), 0);
    EXPECT_STREQ(out, ".");

    // The root is a prefix of every absolute path and is itself the slash, so the result is "."
    // followed by the whole path, with no slash lost or doubled.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(file_exefile(out), 0);
    EXPECT_EQ(std::string(out), std::string(".") + full);

    // A working directory that is a text prefix but not a directory prefix stays absolute.
    std::string sibling = d + "x";
    if (mkdir(sibling.c_str(), 0700) == 0) {
        std::string partial = d.substr(0, d.size() - 1);
        if (chdir(partial.c_str()) == 0) {
            ASSERT_EQ(file_exefile(out), 0);
            EXPECT_STREQ(out, full);
        }
        rmdir(sibling.c_str());
    }
}

TEST(FileCmdline, ArgumentValues) {
    // Arguments follow one another, each ended by a zero byte. Index 0 is "prog", 3 is "plain" and
    // 5 is "--name=", so index 6 lies past the end and gives null.
    const char buf[] = "prog\0--port=80\0-v\0plain\0--port=90\0--name=\0";
    // Leaves out the zero the compiler adds to the literal but keeps the one written after
    // "--name=", which ends the last argument.
    const int len = (int)sizeof buf - 1;
    struct {
        const char *name;
        int index;
        const char *want;
    } cases[] = {
        {"--port", 0, "80"},                          // the first one wins
        {"-v", 0, "-v"},       {"--po", 0, nullptr},  // a prefix of a name is not the name
        {"--name", 0, ""},     {"missing", 0, nullptr}, {nullptr, 0, "prog"},
        {nullptr, 3, "plain"}, {nullptr, 6, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : std::to_string(c.index));
        // With a name, the value after "=" is returned, or the whole argument when it has no "=",
        // as for "-v". With a null name the index picks the argument.
        const char *r = file_get_arg_value(buf, len, c.name, c.index);
        if (c.want) {
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r, c.want);
            // The result points into the caller's buffer, so it lives no longer than that buffer.
            EXPECT_TRUE(r >= buf && r < buf + len);
        } else {
            EXPECT_EQ(r, nullptr);
        }
    }

    char own[4097];
    // The size passed does not count the terminator, so the buffer has to be one byte larger: 4097
    // for 4096.
    int n = file_get_cmdline(own, 4096);
    ASSERT_GT(n, 0);
    EXPECT_EQ(own[n], '\0');
    std::string first = file_get_arg_value(own, n, nullptr, 0);
    EXPECT_NE(first.find("test_file"), std::string::npos);
    char tiny[5];
    // A command line longer than the buffer is cut: 4 bytes are stored and the terminator goes to
    // index 4, the fifth byte.
    EXPECT_EQ(file_get_cmdline(tiny, 4), 4);
    EXPECT_EQ(tiny[4], '\0');
}

TEST(FilePath, NameParts) {
    EXPECT_STREQ(file_name("/a/b/c.txt"), "c.txt");
    EXPECT_STREQ(file_name("c.txt"), "c.txt");
    // A path ending in a slash has an empty name, not the name of its last directory.
    EXPECT_STREQ(file_name("/a/"), "");
    EXPECT_EQ(file_name(nullptr), nullptr);

    EXPECT_STREQ(file_ext("archive.tar.gz"), "gz");
    // A leading dot starts a hidden name, not an extension. Having no extension gives an empty
    // string; null is returned just for a null argument.
    EXPECT_STREQ(file_ext(".profile"), "");
    EXPECT_STREQ(file_ext("README"), "");
    EXPECT_EQ(file_ext(nullptr), nullptr);

    EXPECT_EQ(*file_dir("/a/b/c"), "/a/b");
    // A file directly in the root gives an empty directory and not "/". That differs from a bare
    // name, which has no result at all.
    EXPECT_EQ(*file_dir("/c"), "");
    EXPECT_FALSE(file_dir("c").has_value());
    EXPECT_EQ(*file_parent_copy("a/b"), "a");
    EXPECT_FALSE(file_parent_copy("ab").has_value());

    // Writable arrays, because file_parent cuts its argument in place. Without a slash it returns
    // null and still empties the string, so the caller's text is gone in both cases.
    char p1[] = "/a/b/c", p2[] = "abc";
    EXPECT_EQ(file_parent(p1), p1);
    EXPECT_STREQ(p1, "/a/b");
    EXPECT_EQ(file_parent(p2), nullptr);
    EXPECT_STREQ(p2, "");

    // Just the last extension is cut. file_title changes the array it is given, so the copying
    // variant is the one to use for literals.
    char t[] = "x.tar.gz";
    EXPECT_STREQ(file_title(t), "x.tar");
    EXPECT_EQ(file_title_copy("x.tar.gz"), "x.tar");
    EXPECT_EQ(file_title_copy("plain"), "plain");

    char buf[32] = "";
    // The return value points at the new terminator, so the next call appends there without
    // scanning the string again. After "ab" and "cd" it is buf + 4.
    char *end = faststrcat(buf, "ab");
    end = faststrcat(end, "cd");
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(end, buf + 4);
}

TEST(FilePath, Subpath) {
    EXPECT_EQ(*file_subpath("d", "n"), "d/n");
    // A leading slash in the name is not doubled, and it does not make the name absolute.
    EXPECT_EQ(*file_subpath("d", "/n"), "d/n");
    EXPECT_EQ(*file_subpath("d", "a/b"), "d/a/b");
    // Two dots in a row are refused anywhere in the name, so the harmless "a..b" is refused too.
    EXPECT_FALSE(file_subpath("d", "../n").has_value());
    EXPECT_FALSE(file_subpath("d", "a..b").has_value());
    EXPECT_FALSE(file_subpath("d", nullptr).has_value());
    // An overlong name gives no result rather than a shortened path, which could name another
    // file.
    EXPECT_FALSE(file_subpath("d", std::string(5000, 'x').c_str()).has_value());
    EXPECT_STREQ(file_sub("d", "n"), "d/n");
    EXPECT_EQ(file_sub("d", ".."), nullptr);
    EXPECT_EQ(file_exists_in_dir("/", "proc"), 1);
    EXPECT_EQ(file_exists_in_dir("/", "no-such-entry-here"), 0);
}

// ---- queries ----

TEST_F(FileTemp, Queries) {
    put(p("f"), "12345");
    // The link text is relative to the directory that holds the link, so "f" reaches the file
    // whatever the working directory is.
    ASSERT_EQ(symlink("f", p("lf").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", p("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(p("d").c_str(), 0700), 0);
    // The first entry is the access time, the second the modification time. They differ so that
    // returning the wrong one shows up.
    struct timespec ts[2] = {{1000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p("f").c_str(), ts, 0), 0);

    EXPECT_EQ(file_exists(p("f").c_str()), 1);
    EXPECT_EQ(file_exists(p("d").c_str()), 1);
    EXPECT_EQ(file_exists(p("x").c_str()), 0);
    EXPECT_EQ(file_exists(nullptr), 0);
    EXPECT_EQ(file_direxists(p("d").c_str()), 1);
    EXPECT_EQ(file_direxists(p("f").c_str()), 0);
    EXPECT_EQ(file_pathexists(p("d").c_str()), 1);
    EXPECT_EQ(file_pathexists(p("x").c_str()), 0);
    EXPECT_EQ(file_isfile(p("f").c_str()), 1);
    EXPECT_EQ(file_isfile(p("lf").c_str()), 1);
    EXPECT_EQ(file_isfile(p("d").c_str()), 0);
    EXPECT_EQ(file_isdir(p("d").c_str()), 1);
    EXPECT_EQ(file_isdir(p("f").c_str()), 0);
    EXPECT_EQ(file_type(p("d").c_str()), 4);
    EXPECT_EQ(file_type(p("f").c_str()), 8);
    EXPECT_EQ(file_type(p("x").c_str()), 0);
    // The type is that of the link's target, so a dangling link looks the same as a missing path.
    EXPECT_EQ(file_type(p("dangling").c_str()), 0);
    EXPECT_EQ(file_mode(p("d").c_str()) & 0777, 0700u);
    EXPECT_EQ(file_mode(p("x").c_str()), 0u);
    EXPECT_EQ(file_modified(p("f").c_str()), 1234567890);
    EXPECT_EQ(file_modified(p("x").c_str()), 0);
    // The time behind file_created cannot be set from here as the modification time was, so the
    // test just asks for a value above 0.
    EXPECT_GT(file_created(p("f").c_str()), 0);
    EXPECT_EQ(file_created(p("x").c_str()), 0);
    EXPECT_EQ(file_size(p("f").c_str()), 5u);
    // A missing file has size 0, the same as an empty one; callers that must tell them apart need
    // file_exists as well.
    EXPECT_EQ(file_size(p("x").c_str()), 0u);
    int fd = open(p("f").c_str(), O_RDONLY);
    EXPECT_EQ(file_fdsize(fd), 5u);
    EXPECT_EQ(file_size_fd(fd), 5u);
    close(fd);
    EXPECT_EQ(file_fdsize(-1), 0u);
    EXPECT_GT(file_freespace(dir_.c_str()), 0u);
    EXPECT_EQ(file_freespace(p("x").c_str()), 0u);
}

TEST_F(FileTemp, LargeFileSize) {
    // A sparse file past 4 GiB: sizes must not be cut to 32 bits.
    int fd = open(p("sparse").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift, since 5 << 30 does not fit an int. The value is 5368709120;
    // cut to 32 bits it would read 1073741824.
    const off_t big = (off_t)5 << 30;
    // Extending with ftruncate creates a hole, so next to no disk space is used.
    if (ftruncate(fd, big) != 0) {
        close(fd);
        GTEST_SKIP() << "file system refuses a 5 GiB sparse file";
    }
    EXPECT_EQ(file_fdsize(fd), (uint64_t)big);
    close(fd);
    EXPECT_EQ(file_size(p("sparse").c_str()), (uint64_t)big);
}

// ---- whole-file reading and writing ----

TEST_F(FileTemp, ReadWholeFile) {
    // The odd start value shows that a failing read sets size to 0 itself.
    int64_t size = 99;
    EXPECT_FALSE(file_read(p("missing").c_str(), &size).has_value());
    EXPECT_EQ(size, 0);
    put(p("empty"), "");
    size = 99;
    // An empty file gives no result, just like a missing one, and size is 0 in both cases.
    EXPECT_FALSE(file_read(p("empty").c_str(), &size).has_value());
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(file_read(nullptr, &size).has_value());

    // The length is given because the text holds a zero byte, at which a plain C string would end.
    const std::string bin("a\0b\xff\ncd", 7);
    put(p("bin"), bin);
    auto r = file_read(p("bin").c_str(), &size);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, bin);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(r->c_str()[7], '\0');
    EXPECT_EQ(*file_read_text(p("bin").c_str()), bin);
    errno = 0;
    // errno is cleared first, so the EISDIR below must come from this call.
    EXPECT_FALSE(file_read(dir_.c_str()).has_value());
    EXPECT_EQ(errno, EISDIR);
}

// Only regular files are read: a FIFO without a writer (it would wait for one), a FIFO with
// data waiting, a device. Each read runs in a child that must be done in 5 s.
TEST_F(FileTemp, ReadRefusesWhatIsNotARegularFile) {
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::string path;
        bool writer;
    } cases[] = {
        {"FIFO", p("fifo"), false},
        {"FIFO with data", p("fifo"), true},
        {"device", "/dev/null", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Opening a FIFO for both reading and writing does not wait for another process on Linux,
        // so the test itself cannot hang here. The descriptor stays open during the read, which
        // keeps the four bytes waiting.
        int w = c.writer ? open(c.path.c_str(), O_RDWR) : -1;
        if (c.writer) {
            ASSERT_EQ(write(w, "k=1\n", 4), 4);
        }
        int refused = in_child([&] {
            int64_t size = 99;
            errno = 0;
            // size and errno belong to the child, so they are judged there. errno is looked at
            // before the second read, which could change it.
            return !file_read(c.path.c_str(), &size).has_value() && size == 0 && errno == EINVAL &&
                !file_read_text(c.path.c_str()).has_value();
        });
        // Checked apart from the line below, so that a call that hangs is reported differently
        // from one that returns a wrong result.
        EXPECT_NE(refused, -1) << "the read did not return";
        EXPECT_EQ(refused, 1);
        if (w >= 0) close(w);
    }
}

TEST_F(FileTemp, WriteReplacesWholeFile) {
    const std::string f = p("config.cfg");
    // A length of -1 means up to the terminator: "first version" has 13 characters.
    EXPECT_EQ(file_write(f.c_str(), "first version", -1), 13);
    EXPECT_EQ(slurp(f), "first version");
    EXPECT_EQ(perm(f), 0600u);
    // The new content is shorter than the old, so bytes left over from the first version would
    // show.
    EXPECT_EQ(file_write(f.c_str(), "second", 3), 3);
    EXPECT_EQ(slurp(f), "sec");
    // Length 0 is a valid write that empties the file, not an error.
    EXPECT_EQ(file_write(f.c_str(), "", 0), 0);
    EXPECT_EQ(slurp(f), "");
    EXPECT_EQ(entries(dir_), std::set<std::string>{"config.cfg"});  // no temporary left

    // A replaced file keeps its permission bits.
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    // 0640 differs from the 0600 a new file gets, so a replacement that kept its own mode would be
    // noticed.
    EXPECT_EQ(file_write(f.c_str(), "x", 1), 1);
    EXPECT_EQ(perm(f), 0640u);

    // A relative path (temporary file in the working directory).
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(file_write("rel", "r", 1), 1);
    EXPECT_EQ(slurp(p("rel")), "r");
}

// Only a regular file is replaced: a FIFO without a reader (opening it for writing would wait
// for one), a FIFO with a reader, a link to a FIFO, a directory, a device. Nothing is written to
// it, it stays what it is, and no temporary file is left. Each write runs in a child that must be
// done in 5 s.
TEST_F(FileTemp, WriteRefusesWhatIsNotARegularFile) {
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", p("link").c_str()), 0);
    ASSERT_EQ(mkdir(p("dir").c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::string path;
        bool reader;
        // The errno expected with the return value -2: a directory is told apart from the other
        // kinds.
        int err;
    } cases[] = {
        {"FIFO", p("fifo"), false, EINVAL},           {"FIFO with a reader", p("fifo"), true, EINVAL},
        {"link to a FIFO", p("link"), false, EINVAL}, {"directory", p("dir"), false, EISDIR},
        {"device", "/dev/null", false, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // With O_NONBLOCK a FIFO opens for reading at once, even though nobody has it open for
        // writing.
        int rd = c.reader ? open(c.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        if (c.reader) {
            ASSERT_GE(rd, 0);
        }
        int refused = in_child([&] {
            errno = 0;
            return file_write(c.path.c_str(), "through", 7) == -2 && errno == c.err;
        });
        EXPECT_NE(refused, -1) << "the write did not return";
        EXPECT_EQ(refused, 1);
        if (rd >= 0) {
            char buf[16];
            // A read result of 0 means an empty pipe with no writer. With a writer still open, the
            // non-blocking read would return -1 instead.
            EXPECT_EQ(read(rd, buf, sizeof buf), 0);  // nothing came through, no writer is left
            close(rd);
        }
    }
    struct stat st;
    // lstat looks at the name itself, so a FIFO replaced by a regular file would be seen.
    ASSERT_EQ(lstat(p("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"dir", "fifo", "link"}));
    EXPECT_TRUE(entries(p("dir")).empty());
}

TEST_F(FileTemp, WriteRefusesDotDotAndNull) {
    ASSERT_EQ(mkdir(p("sub").c_str(), 0700), 0);
    // The path text alone decides: "sub/../x" would stay inside the directory and "a..b" is an
    // ordinary name, yet both give -1.
    for (const std::string &path : {p("sub/../x"), p("a..b"), p("x/..")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(file_write(path.c_str(), "data", 4), -1);
    }
    EXPECT_EQ(file_write(nullptr, "data", 4), -1);
    EXPECT_EQ(file_write(p("y").c_str(), nullptr, 4), -1);
    EXPECT_EQ(entries(dir_), std::set<std::string>{"sub"});
    EXPECT_TRUE(entries(p("sub")).empty());
    // file_create refuses the same names as file_write.
    EXPECT_EQ(file_create(p("a..b").c_str()), -1);
    EXPECT_FALSE(exists(p("a..b")));
}

TEST_F(FileTemp, WriteFollowsSymlink) {
    put(p("real"), "old");
    ASSERT_EQ(symlink("real", p("link").c_str()), 0);
    EXPECT_EQ(file_write(p("link").c_str(), "new", 3), 3);
    struct stat st;
    // Renaming a temporary file over the link's own name would turn the link into a regular file.
    // lstat shows that it is still a link, so the target was the one replaced.
    ASSERT_EQ(lstat(p("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(p("real")), "new");
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"link", "real"}));
}

TEST_F(FileTemp, LeftoversOfCutShortWritesAreRemoved) {
    put(p("config.cfg"), "k=1");
    // The pattern is a dot, the target's name, another dot and exactly six letters or digits.
    const std::set<std::string> leftovers = {".config.cfg.Ab12Cd", ".config.cfg.000000", ".config.cfg.zzzzzz"};
    for (const std::string &n : leftovers) put(p(n), "half");
    // Names that only look alike stay, and so do a directory and a link of the pattern.
    const std::set<std::string> alike = {".config.cfg.abc12",     ".config.cfg.Ab12Cd7", ".config.cfg.Ab-2Cd",
                                         ".config.cfgx.Ab12Cd",   "config.cfg.Ab12Cd",   ".config.default.Ab12Cd",
                                         ".config.cfg.Ab12Cd.tmp"};
    for (const std::string &n : alike) put(p(n), "other");
    ASSERT_EQ(mkdir(p(".config.cfg.DIR123").c_str(), 0700), 0);
    ASSERT_EQ(symlink("config.cfg", p(".config.cfg.LNK123").c_str()), 0);
    // A write in progress holds its file.
    put(p(".config.cfg.HELD00"), "in progress");
    // A flock lock belongs to this open of the file. When the function under test opens the file
    // itself, it meets the lock even though it runs in the same process.
    int held = open(p(".config.cfg.HELD00").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    // Three files match and are free. The locked one matches too, but is neither removed nor
    // counted.
    EXPECT_EQ(file_remove_leftovers(p("config.cfg").c_str()), 3);
    std::set<std::string> want = alike;
    want.insert({"config.cfg", ".config.cfg.DIR123", ".config.cfg.LNK123", ".config.cfg.HELD00"});
    EXPECT_EQ(entries(dir_), want);
    EXPECT_EQ(slurp(p("config.cfg")), "k=1");
    // Closing the descriptor drops the lock, so the next call takes the file for a leftover and
    // removes it.
    close(held);
    EXPECT_EQ(file_remove_leftovers(p("config.cfg").c_str()), 1);
    EXPECT_FALSE(exists(p(".config.cfg.HELD00")));

    // Through a link, the target's directory holds them.
    ASSERT_EQ(mkdir(p("sub").c_str(), 0700), 0);
    put(p("sub/real.cfg"), "r");
    put(p("sub/.real.cfg.QWErty"), "half");
    ASSERT_EQ(symlink("sub/real.cfg", p("via").c_str()), 0);
    EXPECT_EQ(file_remove_leftovers(p("via").c_str()), 1);
    EXPECT_EQ(entries(p("sub")), (std::set<std::string>{"real.cfg"}));
    // Null and a missing directory count as nothing removed; there is no separate error value.
    EXPECT_EQ(file_remove_leftovers(nullptr), 0);
    EXPECT_EQ(file_remove_leftovers(p("nodir/x").c_str()), 0);
}

TEST_F(FileTemp, FailedWriteKeepsOldFile) {
    const std::string f = p("errors.json");
    put(f, "old content");

    // No temporary file can be created: out of descriptors.
    {
        // New descriptors must now be numbered below 3. As 0 to 2 are normally taken by the
        // standard streams, the next open fails, while files already open keep working.
        Limit l(RLIMIT_NOFILE, 3);
        ASSERT_TRUE(l.ok());
        EXPECT_EQ(file_write(f.c_str(), "new", 3), -2);
    }
    // Read after the block has ended, because slurp needs a descriptor as well.
    EXPECT_EQ(slurp(f), "old content");

    // The target is a directory: refused before a temporary file is made.
    ASSERT_EQ(mkdir(p("dirtarget").c_str(), 0700), 0);
    // The same code as for a temporary file that cannot be made: -2 stands for failures before any
    // content is written.
    EXPECT_EQ(file_write(p("dirtarget").c_str(), "new", 3), -2);
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"dirtarget", "errors.json"}));

    // Missing directory, and a directory that is a file.
    errno = 0;
    EXPECT_EQ(file_write(p("nodir/x").c_str(), "x", 1), -2);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // f is a regular file, so using it as a directory fails with ENOTDIR and must leave it as it
    // was.
    EXPECT_EQ(file_write((f + "/x").c_str(), "x", 1), -2);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(slurp(f), "old content");
}

// The write itself fails part-way: a file size limit below the new content's size.
TEST_F(FileTemp, WriteFailingMidwayKeepsOldFile) {
    // Where the limit is not enforced the write would succeed and the checks below would fail for
    // no good reason.
    if (!fsize_limit_works(p("probe"), 16)) GTEST_SKIP() << "RLIMIT_FSIZE has no effect here";
    const std::string f = p("errors.json");
    const std::string g = p("build.json");
    put(f, "old content");
    put(g, "old");
    const std::string big(100, 'n');
    {
        Limit l(RLIMIT_FSIZE, 16);
        errno = 0;
        // 100 bytes against a limit of 16: the temporary file can be made but not filled, which
        // has its own code, -3.
        EXPECT_EQ(file_write(f.c_str(), big.c_str(), 100), -3);
        EXPECT_EQ(errno, EFBIG);
        EXPECT_EQ(file_solid_write(g.c_str(), big.c_str(), 100), -3);
    }
    EXPECT_EQ(slurp(f), "old content");
    EXPECT_EQ(slurp(g), "old");
    // The partly filled temporary files must be gone for both ways of writing.
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"build.json", "errors.json"}));
}

// A reader in another process never sees the file missing or half written while it is
// replaced over and over.
void replace_under_reader(const std::string &path, int64_t (*writer)(const char *, const void *, int64_t)) {
    // The two contents differ in letter and in length, so a cut or mixed file equals neither of
    // them.
    const std::string a(3000, 'a'), b(5000, 'b');
    // The first write comes before the fork, so the file exists when the reader starts and a later
    // ENOENT can only come from the replacing.
    ASSERT_EQ(writer(path.c_str(), a.data(), (int64_t)a.size()), (int64_t)a.size());
    // The parent stops the reader by closing its write end; no byte is ever sent.
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child must give up its copy of the write end, or the pipe would stay open after the
        // parent closes its own and poll would not report the end.
        close(stop[1]);
        // An upper bound of about 20 s, so the reader also ends if the parent goes away or hangs.
        time_t until = time(nullptr) + 20;
        for (;;) {
            int fd = open(path.c_str(), O_RDONLY);
            // 1 stands for the gap the test looks for, 3 for an open that failed for another
            // reason.
            if (fd < 0) _exit(errno == ENOENT ? 1 : 3);
            std::string s;
            char buf[8192];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
            close(fd);
            if (s != a && s != b) _exit(2);
            struct pollfd pf = {stop[0], POLLIN, 0};
            // Asked after the comparison, so the reader has checked at least one whole file before
            // it can end with 0.
            if (poll(&pf, 1, 0) > 0 || time(nullptr) > until) _exit(0);
        }
    }
    close(stop[0]);
    bool ok = true;
    for (int i = 0; i < 200 && ok; i++) {
        // The file starts with a, so the first round writes b and from then on each round changes
        // the content.
        const std::string &c = (i & 1) ? a : b;
        ok = writer(path.c_str(), c.data(), (int64_t)c.size()) == (int64_t)c.size();
    }
    // Has to come before waitpid: it is what tells the reader to end.
    close(stop[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: file missing, 2: partial content seen";
}

TEST_F(FileTemp, WriteNeverLeavesAMomentWithoutTheFile) { replace_under_reader(p("w"), file_write); }

TEST_F(FileTemp, SolidWriteNeverLeavesAMomentWithoutTheFile) {
    replace_under_reader(p("s"), file_solid_write);
    // Neither the ".tmp" nor the ".old" file of the 201 writes may be left.
    EXPECT_EQ(entries(dir_), std::set<std::string>{"s"});
}

TEST_F(FileTemp, SolidWrite) {
    const std::string f = p("build.json");
    EXPECT_EQ(file_solid_write(f.c_str(), "one", -1), 3);
    EXPECT_EQ(slurp(f), "one");
    EXPECT_EQ(perm(f), 0600u);
    // Leftovers of an earlier run under both helper names must not stop the next write, and they
    // are gone after it.
    put(f + ".tmp", "stale");
    put(f + ".old", "stale");
    EXPECT_EQ(file_solid_write(f.c_str(), "two!", 4), 4);
    EXPECT_EQ(slurp(f), "two!");
    EXPECT_EQ(entries(dir_), std::set<std::string>{"build.json"});
    EXPECT_EQ(file_solid_write(nullptr, "x", 1), -1);
    EXPECT_EQ(file_solid_write(f.c_str(), nullptr, 1), -1);
}

TEST_F(FileTemp, SolidWriteFailuresKeepOldFile) {
    const std::string f = p("build.json");
    put(f, "old");

    // -2: the temporary name is taken by something that cannot be removed.
    ASSERT_EQ(mkdir((f + ".tmp").c_str(), 0700), 0);
    // A file inside keeps the directory from being removed, so the temporary name stays taken.
    put(f + ".tmp/inside", "x");
    EXPECT_EQ(file_solid_write(f.c_str(), "new", 3), -2);
    EXPECT_EQ(slurp(f), "old");
    // Cleared away so that the next case gets past this step and fails at its own.
    ASSERT_EQ(unlink((f + ".tmp/inside").c_str()), 0);
    ASSERT_EQ(rmdir((f + ".tmp").c_str()), 0);

    // -4: the temporary file cannot be created.
    {
        Limit l(RLIMIT_NOFILE, 3);
        ASSERT_TRUE(l.ok());
        EXPECT_EQ(file_solid_write(f.c_str(), "new", 3), -4);
    }
    EXPECT_EQ(slurp(f), "old");

    // -5: a stale backup that cannot be removed.
    ASSERT_EQ(mkdir((f + ".old").c_str(), 0700), 0);
    put(f + ".old/inside", "x");
    EXPECT_EQ(file_solid_write(f.c_str(), "new", 3), -5);
    EXPECT_EQ(slurp(f), "old");
    // When the backup step fails, the temporary file has already been written and has to be
    // cleaned up.
    EXPECT_FALSE(exists(f + ".tmp"));
    ASSERT_EQ(unlink((f + ".old/inside").c_str()), 0);
    ASSERT_EQ(rmdir((f + ".old").c_str()), 0);

    // -6: the rename over the target fails (the target is a non-empty directory).
    ASSERT_EQ(mkdir(p("d").c_str(), 0700), 0);
    put(p("d/inside"), "x");
    // The write gets as far as the rename, fails there and leaves the directory with its content.
    // The listing below shows that no ".tmp" or ".old" stays behind.
    EXPECT_EQ(file_solid_write(p("d").c_str(), "new", 3), -6);
    EXPECT_EQ(slurp(p("d/inside")), "x");
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"build.json", "d"}));
}

TEST_F(FileTemp, CreateSaveAppend) {
    EXPECT_EQ(file_create(p("c").c_str()), 0);
    EXPECT_EQ(perm(p("c")), 0600u);
    EXPECT_EQ(slurp(p("c")), "");
    put(p("c"), "keep");
    // Creating a file that already exists succeeds and leaves its content alone, so the result 0
    // does not mean that the file is new.
    EXPECT_EQ(file_create(p("c").c_str()), 0);
    EXPECT_EQ(slurp(p("c")), "keep");
    EXPECT_EQ(file_create(nullptr), -1);
    EXPECT_EQ(file_create(p("nodir/c").c_str()), -1);

    // file_save makes the missing directories, searchable (0750).
    EXPECT_EQ(file_save(p("a/b/f").c_str(), "saved", -1), 5);
    EXPECT_EQ(slurp(p("a/b/f")), "saved");
    EXPECT_EQ(perm(p("a")), 0750u);
    EXPECT_EQ(perm(p("a/b")), 0750u);
    EXPECT_EQ(file_save(p("a/b/f").c_str(), "again", 5), 5);
    EXPECT_EQ(slurp(p("a/b/f")), "again");
    EXPECT_EQ(file_save(nullptr, "x", 1), -1);

    EXPECT_EQ(file_append(p("log").c_str(), "ab", -1), 2);
    EXPECT_EQ(file_append(p("log").c_str(), "cde", 3), 3);
    EXPECT_EQ(slurp(p("log")), "abcde");
    EXPECT_EQ(perm(p("log")), 0600u);
    // Unlike file_save, file_append does not make missing directories.
    EXPECT_EQ(file_append(p("nodir/log").c_str(), "x", 1), -2);
}

TEST_F(FileTemp, BlockReadWrite) {
    const std::string f = p("running.tmp");
    // The length is given because the block begins with zero bytes.
    EXPECT_EQ(file_write_block(f.c_str(), 0, "\x00\x00\x01\x8b\xcf\xe5\x68\x00", 8), 8);
    EXPECT_EQ(slurp(f), std::string("\x00\x00\x01\x8b\xcf\xe5\x68\x00", 8));
    EXPECT_EQ(perm(f), 0600u);
    // Replaces bytes 2 and 3; the other six stay.
    EXPECT_EQ(file_write_block(f.c_str(), 2, "XY", 2), 2);  // not truncated
    EXPECT_EQ(slurp(f), std::string("\x00\x00XY\xcf\xe5\x68\x00", 8));
    // The file is 8 bytes long, so bytes 8 and 9 become zeros and the new length is 11.
    EXPECT_EQ(file_write_block(f.c_str(), 10, "Z", 1), 1);  // past the end: a hole
    EXPECT_EQ(slurp(f), std::string("\x00\x00XY\xcf\xe5\x68\x00\x00\x00Z", 11));
    EXPECT_EQ(file_write_block(p("nodir/x").c_str(), 0, "x", 1), -1);

    char buf[16] = {};
    EXPECT_EQ(file_read_block(f.c_str(), 2, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "XY");
    // From offset 9 of 11 just two bytes are left, so the count is smaller than what was asked
    // for. Starting past the end gives 0, a missing file -1.
    EXPECT_EQ(file_read_block(f.c_str(), 9, buf, 16), 2);
    EXPECT_EQ(file_read_block(f.c_str(), 100, buf, 16), 0);
    EXPECT_EQ(file_read_block(p("missing").c_str(), 0, buf, 16), -1);

    // Offsets past 4 GiB reach the right place (64-bit offsets on the 32-bit build too).
    const int64_t far = ((int64_t)4 << 30) + 3;
    // The checks are left out where the file system refuses such an offset.
    if (file_write_block(p("far").c_str(), far, "F", 1) == 1) {
        EXPECT_EQ(file_size(p("far").c_str()), (uint64_t)far + 1);
        EXPECT_EQ(file_read_block(p("far").c_str(), far, buf, 4), 1);
        EXPECT_EQ(buf[0], 'F');
    }
}

TEST_F(FileTemp, InsertIntoOpenFile) {
    // Longer than the 1 MiB move piece, so the tail moves in several pieces.
    std::string content = random_bytes(2600000, 7);
    struct {
        int64_t offset;
        std::string data;
    } cases[] = {{1000, "INSERTED"}, {0, "head"}, {(int64_t)content.size(), "tail"}, {5, ""}};
    put(p("ins"), content);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        int fd = open(p("ins").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(file_insert_fd(fd, c.offset, c.data.data(), (int64_t)c.data.size()), (int64_t)c.data.size());
        close(fd);
        // The string goes through the same insertion and serves as the expected content. The cases
        // build on each other, so a mismatch ends the test at the check below.
        content.insert((size_t)c.offset, c.data);
        ASSERT_EQ(slurp(p("ins")), content);
    }
    EXPECT_EQ(file_insert_fd(-1, 0, "x", 1), -1);
}

TEST_F(FileTemp, TruncRemovesRange) {
    std::string content = random_bytes(100000, 8);
    put(p("t"), content);
    // The 98445 bytes behind the gap move in pieces of 7, which leaves a last piece of 4, so the
    // short final piece is covered too.
    EXPECT_EQ(file_trunc(p("t").c_str(), 1000, 555, 7), 0);  // small pieces
    content.erase(1000, 555);
    EXPECT_EQ(slurp(p("t")), content);
    // Nothing lies behind the removed bytes, so the file just gets shorter.
    EXPECT_EQ(file_trunc(p("t").c_str(), (int64_t)content.size() - 10, 10, 4096), 0);  // at the end
    content.resize(content.size() - 10);
    EXPECT_EQ(slurp(p("t")), content);
    // Offset 10 plus the full size goes 10 bytes past the end. The call still returns 0, so
    // success does not prove that something was removed.
    EXPECT_EQ(file_trunc(p("t").c_str(), 10, (int64_t)content.size(), 64), 0);  // too short: untouched
    EXPECT_EQ(slurp(p("t")), content);
    // Here the error is the negated errno and not a plain -1.
    EXPECT_EQ(file_trunc(p("missing").c_str(), 0, 1, 64), -ENOENT);
}

TEST_F(FileTemp, SetModifiedKeepsAccessTime) {
    put(p("m"), "x");
    // Two different times, so that a swap of access and modification time would be noticed.
    struct timespec ts[2] = {{111111, 0}, {222222, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p("m").c_str(), ts, 0), 0);
    file_set_modified(p("m").c_str(), 1700000000);
    struct stat st;
    ASSERT_EQ(stat(p("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_EQ(st.st_atime, 111111);
    // Past 2038 (64-bit time on the 32-bit build).
    file_set_modified(p("m").c_str(), 4102444800LL);
    EXPECT_EQ(file_modified(p("m").c_str()), 4102444800LL);
}

// ---- moving, removing, making directories ----

TEST_F(FileTemp, MoveAndRemove) {
    put(p("a"), "A");
    EXPECT_EQ(file_move(p("a").c_str(), p("b").c_str()), 0);
    EXPECT_EQ(slurp(p("b")), "A");
    EXPECT_EQ(file_move(p("a").c_str(), p("c").c_str()), -1);
    EXPECT_EQ(file_remove_file(p("b").c_str()), 0);
    EXPECT_EQ(file_remove_file(p("b").c_str()), -1);

    // A tree with a link to a directory outside it: the link goes, the outside stays.
    ASSERT_EQ(mkdir(p("outside").c_str(), 0700), 0);
    put(p("outside/precious"), "P");
    ASSERT_EQ(mkdir(p("tree").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(p("tree/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(p("tree/sub/deeper").c_str(), 0700), 0);
    put(p("tree/f"), "1");
    put(p("tree/sub/deeper/g"), "2");
    // An absolute link, so following it during the removal would really reach the file outside.
    ASSERT_EQ(symlink(p("outside").c_str(), p("tree/sub/link").c_str()), 0);
    EXPECT_EQ(file_remove_dir_content(p("tree").c_str()), 0);
    EXPECT_TRUE(entries(p("tree")).empty());
    EXPECT_EQ(slurp(p("outside/precious")), "P");
    // The call above emptied the directory but kept it. The new file makes file_remove_dir face a
    // directory with content.
    put(p("tree/again"), "x");
    EXPECT_EQ(file_remove_dir(p("tree").c_str()), 0);
    EXPECT_FALSE(exists(p("tree")));
    EXPECT_NE(file_remove_dir(p("tree").c_str()), 0);

    // file_remove: a link to a directory is removed as a link.
    ASSERT_EQ(symlink(p("outside").c_str(), p("dlink").c_str()), 0);
    EXPECT_EQ(file_remove(p("dlink").c_str()), 0);
    EXPECT_FALSE(exists(p("dlink")));
    EXPECT_EQ(slurp(p("outside/precious")), "P");
    // A real directory goes together with its content; just now, through the link, it had to
    // survive.
    EXPECT_EQ(file_remove(p("outside").c_str()), 0);
    EXPECT_FALSE(exists(p("outside")));
    EXPECT_NE(file_remove(p("outside").c_str()), 0);
    EXPECT_NE(file_remove(nullptr), 0);
}

// The directory that holds a name is the one synced; the hook is told it first.
std::vector<std::string> synced_dirs;
// The hook is handed nothing but the directory, so the calls are gathered in a global for the test
// to compare.
void record_sync(const char *dir) { synced_dirs.push_back(dir); }

TEST_F(FileTemp, SyncDirOfAName) {
    ASSERT_EQ(mkdir(p("d").c_str(), 0700), 0);
    // Makes "." in the case of a bare name mean the temporary directory.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    struct Case {
        std::string path, dir;
        int rc;
    };
    // The name itself need not exist, as "d/gone" shows; its directory must. For "missing/x" the
    // hook is still told the directory, although the sync then fails with -1.
    const Case cases[] = {
        {p("d/gone"), p("d"), 0},           {p("d/"), p("d"), 0}, {"name", ".", 0}, {"/name", "/", 0},
        {p("missing/x"), p("missing"), -1},
    };
    file_on_sync_dir = record_sync;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        synced_dirs.clear();
        EXPECT_EQ(file_sync_dir_of(c.path.c_str()), c.rc);
        EXPECT_EQ(synced_dirs, std::vector<std::string>{c.dir});
    }
    synced_dirs.clear();
    // Without a name there is no directory, so the hook is not called either.
    EXPECT_EQ(file_sync_dir_of(nullptr), -1);
    EXPECT_TRUE(synced_dirs.empty());
    // The hook is shared by the whole process and would go on recording in later tests.
    file_on_sync_dir = nullptr;
}

TEST_F(FileTemp, MakePath) {
    // Mode 0 asks for the default, 0750, and it applies to the parents made on the way as well.
    EXPECT_EQ(file_mkpath(p("a/b/c").c_str(), 0), 0);
    EXPECT_EQ(perm(p("a")), 0750u);
    EXPECT_EQ(perm(p("a/b/c")), 0750u);
    EXPECT_EQ(file_mkpath(p("a/b/c").c_str(), 0), 0);     // exists: fine
    // Each read bit gains the matching search bit: 0640 lets owner and group read, so 0100 and
    // 0010 are added, which gives 0750. The doubled and the trailing slash are ignored.
    EXPECT_EQ(file_mkpath(p("m//n/").c_str(), 0640), 0);  // read bits bring search bits
    EXPECT_EQ(perm(p("m/n")), 0750u);
    EXPECT_EQ(file_mkpath(p("x").c_str(), 0700), 0);
    EXPECT_EQ(perm(p("x")), 0700u);
    EXPECT_EQ(file_mkpath(".", 0), 0);
    EXPECT_EQ(file_mkpath("/", 0), 0);
    EXPECT_EQ(file_mkpath(nullptr, 0), -1);

    put(p("file"), "x");
    EXPECT_EQ(file_mkpath(p("file").c_str(), 0), -1);  // a file is in the way
    EXPECT_EQ(file_mkpath(p("file/sub").c_str(), 0), -1);

    // The last part is taken as a file name: its directories are made, the file is not.
    EXPECT_EQ(file_mkfilepath(p("q/r/name.txt").c_str(), 0), 0);
    EXPECT_EQ(perm(p("q/r")), 0750u);
    EXPECT_FALSE(exists(p("q/r/name.txt")));

    EXPECT_EQ(file_mksubpath(dir_.c_str(), "s/t", 0), 0);
    EXPECT_EQ(perm(p("s/t")), 0750u);

    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(file_mkpath("rel/dir", 0), 0);
    EXPECT_EQ(perm(p("rel/dir")), 0750u);
    // A bare file name lies in the working directory: there is nothing to make.
    EXPECT_EQ(file_mkfilepath("name.txt", 0), 0);
    EXPECT_FALSE(exists(p("name.txt")));
    EXPECT_EQ(file_mkfilepath("rel/sub/name.txt", 0), 0);
    EXPECT_EQ(perm(p("rel/sub")), 0750u);
}

// ---- copying and comparing ----

TEST_F(FileTemp, CopyFile) {
    // Five bytes over 3 MiB, so that a copy in even-sized blocks ends with a short one.
    const std::string big = random_bytes(3 * 1024 * 1024 + 5, 9);
    put(p("src"), big);
    EXPECT_EQ(file_copy_file(p("src").c_str(), p("dst").c_str(), 0), 0);
    EXPECT_EQ(slurp(p("dst")), big);
    // The source was made with the usual 0644 under the fixture's umask, so the copy does not take
    // over its permissions.
    EXPECT_EQ(perm(p("dst")), 0600u);

    put(p("other"), "other");
    // With 0 as the last argument an existing target is refused and left untouched; with 1 it is
    // replaced, and the shorter content shows that no old tail remains.
    EXPECT_EQ(file_copy_file(p("other").c_str(), p("dst").c_str(), 0), -1);
    EXPECT_EQ(slurp(p("dst")), big);
    EXPECT_EQ(file_copy_file(p("other").c_str(), p("dst").c_str(), 1), 0);
    EXPECT_EQ(slurp(p("dst")), "other");

    put(p("empty"), "");
    EXPECT_EQ(file_copy_file(p("empty").c_str(), p("dst2").c_str(), 0), 0);
    EXPECT_EQ(slurp(p("dst2")), "");

    EXPECT_EQ(file_copy_file(p("missing").c_str(), p("dst3").c_str(), 0), -1);
    // A missing source must not leave an empty target behind.
    EXPECT_FALSE(exists(p("dst3")));
    EXPECT_EQ(file_copy_file(p("src").c_str(), p("nodir/dst").c_str(), 0), -1);
}

TEST_F(FileTemp, CompareFiles) {
    const std::string base = random_bytes(200000, 10);
    put(p("a"), base);
    put(p("same"), base);
    EXPECT_EQ(file_compare_files(p("a").c_str(), p("same").c_str()), 0);
    put(p("e1"), "");
    put(p("e2"), "");
    EXPECT_EQ(file_compare_files(p("e1").c_str(), p("e2").c_str()), 0);

    // One byte changed, in the first and in a later 64 KiB piece.
    for (size_t at : {0ul, 70000ul, 199999ul}) {
        std::string up = base, down = base;
        // Bytes compare as unsigned, so 0xFF is the highest. Taken as signed it would be -1, and
        // the order would turn round.
        up[at] = (char)0xFF;
        down[at] = 0x00;
        // If the random byte already is one of the two extremes, one of the copies equals the
        // original and has no order to test.
        if (base[at] == (char)0xFF || base[at] == 0) continue;
        put(p("up"), up);
        put(p("down"), down);
        SCOPED_TRACE(at);
        EXPECT_LT(file_compare_files(p("a").c_str(), p("up").c_str()), 0);
        EXPECT_GT(file_compare_files(p("up").c_str(), p("a").c_str()), 0);
        EXPECT_GT(file_compare_files(p("a").c_str(), p("down").c_str()), 0);
    }

    put(p("longer"), base + "x");
    // With equal content up to the shorter end, the longer file is the greater one.
    EXPECT_EQ(file_compare_files(p("longer").c_str(), p("a").c_str()), 1);
    EXPECT_EQ(file_compare_files(p("a").c_str(), p("longer").c_str()), -1);
    // A missing file sorts before an existing one, and two missing files are equal, so 0 does not
    // prove that either is there.
    EXPECT_EQ(file_compare_files(p("missing").c_str(), p("a").c_str()), -1);
    EXPECT_EQ(file_compare_files(p("a").c_str(), p("missing").c_str()), 1);
    EXPECT_EQ(file_compare_files(p("missing").c_str(), p("missing2").c_str()), 0);
}

TEST_F(FileTemp, ChangedWatchesSizeAndTime) {
    const std::string f = p("watched");
    put(f, "one");
    EXPECT_EQ(file_changed(f.c_str()), 1);  // first sight of an existing file
    EXPECT_EQ(file_changed(f.c_str()), 0);

    // UTIME_OMIT leaves the access time alone; the modification time becomes second 1000, which
    // differs from the time just recorded.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
    EXPECT_EQ(file_changed(f.c_str()), 1);
    EXPECT_EQ(file_changed(f.c_str()), 0);

    put(f, "longer");                                     // size changes
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);  // time as before
    // put set a new time, but it was put back to 1000, so the growth from 3 to 6 bytes is the sole
    // difference left to notice.
    EXPECT_EQ(file_changed(f.c_str()), 1);

    ASSERT_EQ(unlink(f.c_str()), 0);
    // A file that disappears is reported once; after that, missing is its known state.
    EXPECT_EQ(file_changed(f.c_str()), 1);
    EXPECT_EQ(file_changed(f.c_str()), 0);
    EXPECT_EQ(file_changed(p("never").c_str()), 0);  // missing from the start
    EXPECT_EQ(file_changed(nullptr), 0);

    // Many paths: the table grows.
    for (int i = 0; i < 50; i++) put(p(wname(i)), "x");
    for (int i = 0; i < 50; i++) EXPECT_EQ(file_changed(p(wname(i)).c_str()), 1);
    // The 50 files plus "watched" and "never": a path missing from the start is recorded too,
    // while the null argument adds nothing.
    EXPECT_EQ(file_changes_count, 52);
    // Asked again after the table has grown, so the earlier entries must have survived the growth.
    for (int i = 0; i < 50; i++) EXPECT_EQ(file_changed(p(wname(i)).c_str()), 0);

    file_change_init();
    EXPECT_EQ(file_changes_count, 0);
    EXPECT_EQ(file_changed(p("w0").c_str()), 1);  // forgotten, seen anew
    file_change_free();
    EXPECT_EQ(file_changes, nullptr);
    // Works straight after the freeing, without file_change_init, and starts again as at first
    // sight. TearDown frees the table this call sets up.
    EXPECT_EQ(file_changed(p("w0").c_str()), 1);
}

}  // namespace
