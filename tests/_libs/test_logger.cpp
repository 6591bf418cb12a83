#include <gtest/gtest.h>

#include "testfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "time_.h"

namespace {

// Shapes of texts: "#" a digit, "^" an upper-case letter, "~" a lower-case letter, anything else
// itself.
bool shaped(const std::string &text, const char *shape) {
    if (text.size() != strlen(shape)) return false;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        bool ok = shape[i] == '#' ? isdigit(c)
            : shape[i] == '^'     ? isupper(c)
            : shape[i] == '~'     ? islower(c)
                                  : c == (unsigned char)shape[i];
        if (!ok) return false;
    }
    return true;
}

const char kStamp[] = "^~~ ## ##:##:##.### ";
const char kNewName[] = "P_####_##_##_##_##_##.txt";

void set_mtime(const std::string &path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// Names in dir, sorted.
std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Lines of a log file without their CR LF; fails on a line break that is not CR LF.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        EXPECT_NE(std::string::npos, end) << "unterminated line";
        if (end == std::string::npos) break;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// A logger writing into dir with pattern "P", no console output.
logger_ctx *make_logger(const std::string &dir, uint64_t maxsize = 1000000, uint16_t maxfiles = 5) {
    logger_ctx *l = logger_init();
    EXPECT_NE(nullptr, l);
    l->title = "P";
    l->dir = strdup(dir.c_str());  // freed by free_logger
    l->maxsize = maxsize;
    l->maxfiles = maxfiles;
    l->flags = LOGGER_ENABLED | LOGGER_WRITE;  // print mode 0
    return l;
}

void free_logger(logger_ctx *l) {
    const char *dir = l->dir;
    logger_free(l);
    free((void *)dir);
}

// The only file of dir (the test fails when there are others).
std::string only_file(const std::string &dir) {
    auto names = list_dir(dir);
    EXPECT_EQ(1u, names.size());
    return names.empty() ? "" : dir + "/" + names[0];
}

TEST(Logger, InitDefaults) {
    logger_ctx *l = logger_init();
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(256, l->maxline);
    EXPECT_EQ(-1, l->fd);
    EXPECT_EQ(0x1D, l->flags);
    EXPECT_EQ(0u, l->maxsize);
    EXPECT_EQ(0, l->maxfiles);
    EXPECT_EQ(nullptr, l->title);
    EXPECT_EQ(nullptr, l->pattern);
    logger_free(l);
    logger_free(nullptr);
    logger_stop(nullptr);
    logger_start(nullptr);
    logger(nullptr, "x");
}

TEST(Logger, LineFormatAndFile) {
    TempDir tmp;
    std::string dir = tmp.sub("logs/sub");  // made with its parents
    logger_ctx *l = make_logger(dir);
    uint64_t before = time_ms();
    logger(l, "HTTP %s", "ready");
    uint64_t after = time_ms();
    auto names = list_dir(dir);
    ASSERT_EQ(1u, names.size());
    EXPECT_TRUE(shaped(names[0], kNewName)) << names[0];
    std::string path = dir + "/" + names[0];
    EXPECT_STREQ(path.c_str(), l->first_path);
    std::string text = read_file(path);
    ASSERT_EQ(32u, text.size()) << text;
    EXPECT_TRUE(shaped(text.substr(0, 20), kStamp)) << text;
    EXPECT_EQ("HTTP ready\r\n", text.substr(20));
    EXPECT_EQ(32u, l->size);

    // The stamp is the corrected local time of the line.
    int64_t zone_ms = (int64_t)time_zone_offset() * 1000;
    int64_t stamp = logger_strtotime(text.data());
    EXPECT_GE(stamp, (int64_t)(before / 1000 * 1000) + zone_ms) << text;
    EXPECT_LE(stamp, (int64_t)after + zone_ms) << text;
    EXPECT_EQ('.', text[15]);

    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    free_logger(l);
}

TEST(Logger, EmptyAndNullFormat) {
    TempDir tmp;
    logger_ctx *l = make_logger(tmp.path);
    const char *empty = "";
    logger(l, empty);
    logger(l, nullptr);
    EXPECT_EQ("\r\n", read_file(only_file(tmp.path)));
    free_logger(l);
}

TEST(Logger, FoldsLineBreaks) {
    struct {
        const char *message;
        const char *written;
    } cases[] = {
        {"a\r\nb", "a b"},   {"a\r\n", "a "},      {"a \r\nb", "a b"}, {"\r\nx", "x"},  // right after the stamp's blank
        {"a\n\n\nb", "a b"}, {"a\rb\nc", "a b c"}, {"a  b", "a  b"},                    // blanks themselves stay
        {"\n", ""},
    };
    TempDir tmp;
    logger_ctx *l = make_logger(tmp.path);
    for (const auto &c : cases) logger(l, "%s", c.message);
    auto lines = lines_of(read_file(only_file(tmp.path)));
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
        ASSERT_GE(lines[i].size(), 20u);
        EXPECT_EQ(cases[i].written, lines[i].substr(20)) << i;
    }
    free_logger(l);
}

TEST(Logger, CutsAtMaxline) {
    struct {
        int32_t maxline;  // at start
        int32_t later;    // set after the first line (0: unchanged)
        size_t message;   // message length
        size_t length;    // line length without CR LF
        bool dots;
    } cases[] = {
        {256, 0, 300, 256, true},
        {256, 0, 233, 253, false},  // 253 = maxline - 3: whole
        {256, 0, 234, 256, true},   // maxline - 2 grows to maxline
        {256, 0, 235, 256, true},   // maxline - 1 too
        {256, 0, 236, 256, true},
        {0, 0, 300, 320, false},  // no limit: the largest line
        {0, 0, LOGGER_MAXLINE_LIMIT, LOGGER_MAXLINE_LIMIT, true},
        {-5, 0, 300, 320, false},  // negative: as 0
        {-2147483647 - 1, 0, 300, 320, false},
        {2147483647, 0, 300, 320, false},  // huge: buffers capped, line whole
        {50, 100000, 500, 172, false},     // grown after start: the buffer of 178 bytes still rules
        {50, 30, 500, 30, true},           // shrunk after start
        {10, 0, 5, 10, true},              // cuts into the stamp
        {2, 0, 300, 124, false},           // below 3: no cut (buf_size 130)
    };
    for (const auto &c : cases) {
        TempDir tmp;
        // Room for the largest line: no rotation, which a second ticking by would make.
        logger_ctx *l = make_logger(tmp.path, 4u * LOGGER_MAXLINE_LIMIT);
        l->maxline = c.maxline;
        logger_start(l);
        if (c.later) l->maxline = c.later;
        logger(l, "%s", std::string(c.message, 'x').c_str());
        auto lines = lines_of(read_file(only_file(tmp.path)));
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.length, lines[0].size()) << c.maxline << " " << c.message;
        bool dots = lines[0].size() >= 3 && lines[0].substr(lines[0].size() - 3) == "...";
        EXPECT_EQ(c.dots, dots) << c.maxline << " " << c.message;
        free_logger(l);
    }
}

TEST(Logger, RotatesBySize) {
    struct {
        size_t existing;  // bytes already in the continued file
        uint64_t maxsize;
        int lines;   // 32-byte lines written
        int in_old;  // of which stay in the continued file
    } cases[] = {
        {4000, 4100, 4, 3},  // 96 bytes stay, the line reaching 4128 opens the new file
        {4000, 4096, 4, 2},  // reaching exactly maxsize rotates
        {99990, 100000, 1, 0},
        {99967, 100000, 2, 1},  // 99999 stays below
    };
    for (const auto &c : cases) {
        TempDir tmp;
        std::string old = tmp.sub("P_2020_01_01_00_00_00.txt");
        write_file(old, std::string(c.existing, 'o'));
        set_mtime(old, time(nullptr) - 3600);
        logger_ctx *l = make_logger(tmp.path, c.maxsize);
        for (int i = 0; i < c.lines; i++) logger(l, "HTTP ready");
        EXPECT_STREQ(old.c_str(), l->first_path);
        auto names = list_dir(tmp.path);
        ASSERT_EQ(2u, names.size()) << c.existing << " " << c.maxsize;
        ASSERT_EQ("P_2020_01_01_00_00_00.txt", names[0]);
        EXPECT_TRUE(shaped(names[1], kNewName)) << names[1];
        EXPECT_EQ(c.existing + 32u * c.in_old, read_file(old).size());
        std::string fresh = read_file(tmp.sub(names[1]));
        EXPECT_EQ(32u * (c.lines - c.in_old), fresh.size());
        EXPECT_TRUE(shaped(fresh.substr(0, 20), kStamp)) << fresh;
        free_logger(l);
    }
}

// Seven files of the pattern, the oldest first by modification time (not by name), and two others.
struct Aged {
    TempDir tmp;
    std::vector<std::string> names;
    Aged() {
        time_t now = time(nullptr);
        for (int i = 1; i <= 7; i++) {
            std::string name = "P_2020_01_0" + std::to_string(8 - i) + "_00_00_00.txt";
            write_file(tmp.sub(name), std::string(4090, 'x'));
            set_mtime(tmp.sub(name), now - 1000 * (8 - i));
            names.push_back(name);
        }
        write_file(tmp.sub("other_2019_01_01_00_00_00.txt"), "x");
        set_mtime(tmp.sub("other_2019_01_01_00_00_00.txt"), now - 100000);
        write_file(tmp.sub(".P_hidden.txt"), "x");
        set_mtime(tmp.sub(".P_hidden.txt"), now - 100000);
    }
    std::vector<std::string> left() const {
        auto all = list_dir(tmp.path);
        std::vector<std::string> pattern;
        for (auto &n : all)
            if (n[0] == 'P') pattern.push_back(n);
        return pattern;
    }
};

TEST(Logger, KeepsMaxfilesAfterRotation) {
    struct {
        uint16_t maxfiles;
        size_t kept_old;  // newest old files that remain
    } cases[] = {{5, 4}, {1, 0}, {0, 0}, {7, 6}, {100, 7}, {65535, 7}};
    for (const auto &c : cases) {
        Aged aged;
        logger_ctx *l = make_logger(aged.tmp.path, 4100, c.maxfiles);
        logger_start(l);
        EXPECT_STREQ(aged.tmp.sub(aged.names[6]).c_str(), l->first_path);  // newest by time
        EXPECT_EQ(7, logger_get_files_count(l));
        logger(l, "HTTP ready");  // 4090 + 32 >= 4100: rotates
        auto left = aged.left();
        ASSERT_EQ(c.kept_old + 1, left.size()) << c.maxfiles;
        for (size_t i = 0; i < c.kept_old; i++)  // the newest ones stay
            EXPECT_NE(left.end(), std::find(left.begin(), left.end(), aged.names[6 - i])) << c.maxfiles;
        std::string fresh;
        for (auto &n : left)
            if (shaped(n, kNewName) && n.find("2020_01") == std::string::npos) fresh = n;
        ASSERT_FALSE(fresh.empty()) << c.maxfiles;
        EXPECT_EQ(32u, read_file(aged.tmp.sub(fresh)).size());
        l->maxsize = 1000000;     // no second rotation (it could fall into the next second)
        logger(l, "HTTP again");  // still written into the file that exists
        EXPECT_EQ(64u, read_file(aged.tmp.sub(fresh)).size());
        EXPECT_TRUE(access(aged.tmp.sub("other_2019_01_01_00_00_00.txt").c_str(), F_OK) == 0);
        EXPECT_TRUE(access(aged.tmp.sub(".P_hidden.txt").c_str(), F_OK) == 0);
        free_logger(l);
    }
}

TEST(Logger, NeverRemovesTheOpenFile) {
    // A file dated in the future is newer than the freshly opened one; pruning to one file must
    // remove it, not the file being written.
    TempDir tmp;
    std::string future = tmp.sub("P_2099_01_01_00_00_00.txt");
    write_file(future, std::string(4090, 'f'));
    set_mtime(future, time(nullptr) + 100000);
    logger_ctx *l = make_logger(tmp.path, 4100, 1);
    logger(l, "HTTP ready");
    auto names = list_dir(tmp.path);
    ASSERT_EQ(1u, names.size());
    EXPECT_TRUE(shaped(names[0], kNewName));
    EXPECT_NE("P_2099_01_01_00_00_00.txt", names[0]);
    EXPECT_EQ(32u, read_file(tmp.sub(names[0])).size());
    EXPECT_EQ(1, logger_remove_oldest_file(l));  // only the open file is left
    free_logger(l);
}

TEST(Logger, ContinuesNewestFileByTime) {
    TempDir tmp;
    time_t now = time(nullptr);
    write_file(tmp.sub("P_2024_01_01_00_00_00.txt"), "later name\r\n");
    set_mtime(tmp.sub("P_2024_01_01_00_00_00.txt"), now - 500);
    write_file(tmp.sub("P_2023_01_01_00_00_00.txt"), "newer file\r\n");
    set_mtime(tmp.sub("P_2023_01_01_00_00_00.txt"), now - 100);
    mkdir(tmp.sub("P_dir").c_str(), 0750);  // newest entry, but not a file
    set_mtime(tmp.sub("P_dir"), now - 10);
    write_file(tmp.sub("Q_2025_01_01_00_00_00.txt"), "other pattern\r\n");
    set_mtime(tmp.sub("Q_2025_01_01_00_00_00.txt"), now - 1);

    logger_ctx *l = make_logger(tmp.path);
    char path[LOGGER_PATH_MAX];
    l->pattern = (char *)"P";
    EXPECT_EQ((int64_t)now - 100, logger_search_last_file(l, path));
    EXPECT_EQ(tmp.sub("P_2023_01_01_00_00_00.txt"), path);
    EXPECT_EQ(2, logger_get_files_count(l));
    l->pattern = nullptr;

    logger(l, "HTTP ready");
    EXPECT_STREQ(tmp.sub("P_2023_01_01_00_00_00.txt").c_str(), l->first_path);
    EXPECT_EQ(12u + 32u, l->size);
    auto lines = lines_of(read_file(tmp.sub("P_2023_01_01_00_00_00.txt")));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("newer file", lines[0]);
    EXPECT_EQ("HTTP ready", lines[1].substr(20));
    EXPECT_EQ("later name\r\n", read_file(tmp.sub("P_2024_01_01_00_00_00.txt")));
    EXPECT_EQ(4u, list_dir(tmp.path).size());

    // Stopped, the next line chooses again: a file touched since wins.
    logger_stop(l);
    EXPECT_EQ(-1, l->fd);
    EXPECT_EQ(nullptr, l->first_path);
    set_mtime(tmp.sub("P_2024_01_01_00_00_00.txt"), now + 100);
    logger(l, "HTTP again");
    EXPECT_STREQ(tmp.sub("P_2024_01_01_00_00_00.txt").c_str(), l->first_path);
    EXPECT_EQ(2u, lines_of(read_file(tmp.sub("P_2024_01_01_00_00_00.txt"))).size());
    free_logger(l);
}

TEST(Logger, UnreadableDirectoryHelpers) {
    logger_ctx *l = logger_init();
    l->dir = "/nonexistent/logger/dir";
    l->pattern = (char *)"P";
    char path[LOGGER_PATH_MAX];
    EXPECT_EQ(0, logger_search_last_file(l, path));
    EXPECT_STREQ("", path);
    EXPECT_EQ(0, logger_get_files_count(l));
    EXPECT_EQ(1, logger_remove_oldest_file(l));
    logger_get_link_file(l, path);
    EXPECT_STREQ("/nonexistent/logger/dir/P.txt", path);
    logger_get_new_file(l, path);
    EXPECT_EQ(0u, std::string(path).find("/nonexistent/logger/dir/P_"));
    EXPECT_TRUE(shaped(std::string(path).substr(24), kNewName)) << path;
    l->pattern = nullptr;
    logger_free(l);
}

TEST(Logger, LongDirectoryDoesNotOverflow) {
    TempDir tmp;
    std::string dir = tmp.path + "/" + std::string(200, 'd');
    while (dir.size() < LOGGER_PATH_MAX + 100) dir += "/" + std::string(200, 'd');
    logger_ctx *l = make_logger(dir);
    l->flags |= 1;
    l->flags |= LOGGER_ECHO;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    logger(l, "HTTP ready");
    EXPECT_EQ(32u, testing::internal::GetCapturedStdout().size());  // no file: the console still gets it
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("LOGGER: Can't open log file"));
    EXPECT_EQ(-1, l->fd);
    free_logger(l);
}

struct Hook {
    static std::vector<std::string> lines;
    static void record(const char *text, int len) { lines.emplace_back(text, (size_t)len); }
};
std::vector<std::string> Hook::lines;

TEST(Logger, ConsoleModes) {
    struct {
        uint8_t mode;
        bool echo;
        const char *message;
        bool printed;
        std::string tail;  // what follows the time on the console
    } cases[] = {
        {1, true, "HTTP ready", true, "HTTP ready\r\n"},
        {2, true, "HTTP ready", true, "eady\r\n"},  // 32 bytes: shortened by 13
        {2, true, "abcd", true, ""},                // 26 bytes: shortened, CR LF and all
        {2, true, "abc", true, "abc\r\n"},          // 25 bytes: whole
        {3, true, "HTTP ready", true, "HTTP ready\r\n"},
        {0, true, "HTTP ready", false, ""},
        {1, false, "HTTP ready", false, ""},
    };
    for (const auto &c : cases) {
        TempDir tmp;
        logger_ctx *l = make_logger(tmp.path);
        l->flags = (uint8_t)(LOGGER_ENABLED | LOGGER_WRITE | c.mode | (c.echo ? LOGGER_ECHO : 0));
        l->on_print = Hook::record;
        Hook::lines.clear();
        testing::internal::CaptureStdout();
        logger(l, "%s", c.message);
        std::string out = testing::internal::GetCapturedStdout();
        std::string file = read_file(only_file(tmp.path));
        EXPECT_EQ(20 + strlen(c.message) + 2, file.size()) << "file keeps the whole line";
        EXPECT_EQ(file.substr(20), std::string(c.message) + "\r\n");
        bool shortened = c.mode == 2 && file.size() >= 26;
        std::string expect = shortened ? file.substr(7, 13) + file.substr(26) : file;
        EXPECT_EQ(c.printed ? expect : "", out) << (int)c.mode << " " << c.message;
        if (c.printed) {
            EXPECT_EQ(c.tail, out.substr(shortened ? 13 : 20)) << (int)c.mode << " " << c.message;
        }
        if (c.mode == 0) {
            EXPECT_TRUE(Hook::lines.empty());
        } else {
            ASSERT_EQ(1u, Hook::lines.size());
            EXPECT_EQ(expect, Hook::lines[0]);
        }
        free_logger(l);
    }
}

TEST(Logger, WriteDirectKeepsCallersText) {
    static const char line[] = "Mar 05 14:07:09.045 HTTP ready\r\n";  // read-only storage
    logger_ctx *l = logger_init();
    l->flags = LOGGER_ENABLED | LOGGER_ECHO | 2;  // no files
    l->on_print = Hook::record;
    Hook::lines.clear();
    testing::internal::CaptureStdout();
    logger_write(l, line, -1);
    EXPECT_EQ("14:07:09.045 eady\r\n", testing::internal::GetCapturedStdout());
    ASSERT_EQ(1u, Hook::lines.size());
    EXPECT_EQ("14:07:09.045 eady\r\n", Hook::lines[0]);
    EXPECT_STREQ("Mar 05 14:07:09.045 HTTP ready\r\n", line);
    logger_write(l, nullptr, 3);
    EXPECT_EQ(1u, Hook::lines.size());
    logger_free(l);
}

TEST(Logger, WithoutDirOnlyPrints) {
    logger_ctx *l = logger_init();
    l->maxsize = 100;
    testing::internal::CaptureStdout();
    logger(l, "HTTP ready");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, l->flags & LOGGER_WRITE);
    EXPECT_EQ(nullptr, l->first_path);
    ASSERT_EQ(32u, out.size());
    EXPECT_TRUE(shaped(out.substr(0, 20), kStamp));
    EXPECT_EQ("HTTP ready\r\n", out.substr(20));
    EXPECT_STREQ("log", l->title);
    EXPECT_STREQ("log", l->pattern);
    logger_free(l);
}

// Without a file the lines still reach the console and the hook; the failure is reported once.
TEST(Logger, NoFileOpenStillPrints) {
    TempDir tmp;
    write_file(tmp.sub("plain"), "x");
    logger_ctx *l = make_logger(tmp.sub("plain"));  // a file where the directory should be
    l->flags |= LOGGER_ECHO | 1;
    l->on_print = Hook::record;
    Hook::lines.clear();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    logger(l, "HTTP ready");
    logger(l, "HTTP again");
    EXPECT_EQ(64u, testing::internal::GetCapturedStdout().size());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, err.find("LOGGER: Can't open log file: ")) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    ASSERT_EQ(2u, Hook::lines.size());
    EXPECT_EQ("HTTP again\r\n", Hook::lines[1].substr(20));
    free_logger(l);
}

// A new file that cannot be opened at a rotation (a full disk: no inode left) loses no line that
// the open file can still take: the lines go on into it (and to the hook), a new file is tried
// again at a later line (after logger_param_retry_ms), and it takes the lines once the disk has
// room.
TEST(Logger, FailedOpenAtRotationIsRetried) {
    struct {
        uint32_t retry_ms;
        bool back;  // the line after the disk has room again reaches the new file
    } cases[] = {{0, true}, {3600000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.retry_ms);
        TempDir tmp;
        TestTmpfs fs;
        if (!fs.mount_on(tmp.path)) GTEST_SKIP() << fs.why;
        logger_param_retry_ms = c.retry_ms;
        std::string old = tmp.sub("P_2020_01_01_00_00_00.txt");
        write_file(old, std::string(5000, 'o'));  // over maxsize: the first line rotates
        set_mtime(old, time(nullptr) - 3600);
        logger_ctx *l = make_logger(tmp.path, 4096);
        l->on_print = Hook::record;
        l->flags |= 1;
        Hook::lines.clear();
        logger_start(l);
        ASSERT_TRUE(fs.full()) << fs.why;
        testing::internal::CaptureStderr();
        logger(l, "line 1");  // the old file's last page still has room
        logger(l, "line 2");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ("LOGGER: Can't open log file: " + std::string(strerror(ENOSPC)) + "\n", err);
        EXPECT_EQ(std::vector<std::string>{"P_2020_01_01_00_00_00.txt"}, list_dir(tmp.path));
        ASSERT_TRUE(fs.room()) << fs.why;
        logger(l, "line 3");
        ASSERT_EQ(3u, Hook::lines.size());
        EXPECT_EQ("line 3\r\n", Hook::lines[2].substr(20));
        std::string text = read_file(old);
        ASSERT_EQ(0u, text.find(std::string(5000, 'o')));
        std::vector<std::string> in_old;
        for (auto &line : lines_of(text.substr(5000))) in_old.push_back(line.substr(20));
        auto names = list_dir(tmp.path);
        if (!c.back) {
            EXPECT_EQ(1u, names.size());
            EXPECT_EQ((std::vector<std::string>{"line 1", "line 2", "line 3"}), in_old);
        } else {
            EXPECT_EQ((std::vector<std::string>{"line 1", "line 2"}), in_old);
            ASSERT_EQ(2u, names.size());
            auto lines = lines_of(read_file(tmp.sub(names[1])));
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ("line 3", lines[0].substr(20));
        }
        free_logger(l);
        logger_param_retry_ms = 1000;
    }
}

// The lines of every file of dir, oldest file first (by name), without their time stamps.
std::vector<std::string> messages(const std::string &dir) {
    std::vector<std::string> out;
    for (auto &name : list_dir(dir))
        for (auto &line : lines_of(read_file(dir + "/" + name))) out.push_back(line.substr(20));
    return out;
}

// A descriptor that stays dead after a write error (here it is made read-only) is given up for a
// new file (the open one again within the second it is named for) at once, not only once the
// counted size reaches maxsize. When that new file cannot be had either (the log directory is
// gone meanwhile), one is tried again after logger_param_retry_ms, and the line that reaches it
// says how many were lost.
TEST(Logger, DeadDescriptorIsReplaced) {
    const std::string lost = "LOGGER: 1 lines were not written to the log file";
    struct {
        uint32_t retry_ms;
        bool dir_gone;  // while line 1 is written
        std::vector<std::string> written;
    } cases[] = {
        {3600000, false, {"line 0", "line 1", "line 2"}},
        {0, true, {"line 0", lost, "line 2"}},
        {3600000, true, {"line 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.retry_ms << " " << c.dir_gone);
        TempDir tmp;
        std::string dir = tmp.sub("logs"), gone = tmp.sub("gone");
        logger_param_retry_ms = c.retry_ms;
        logger_ctx *l = make_logger(dir);
        logger(l, "line 0");
        ASSERT_GE(l->fd, 0);
        int ro = open(l->path, O_RDONLY);
        ASSERT_GE(ro, 0);
        ASSERT_EQ(l->fd, dup2(ro, l->fd));  // every write on it fails from now on
        close(ro);
        testing::internal::CaptureStderr();
        if (c.dir_gone) {
            ASSERT_EQ(0, rename(dir.c_str(), gone.c_str()));
        }
        logger(l, "line 1");
        if (c.dir_gone) {
            ASSERT_EQ(0, rename(gone.c_str(), dir.c_str()));
        }
        logger(l, "line 2");
        EXPECT_EQ("LOGGER: unable to write: " + std::string(strerror(EBADF)) + "\n",
                  testing::internal::GetCapturedStderr());
        EXPECT_EQ(c.written, messages(dir));
        free_logger(l);
        logger_param_retry_ms = 1000;
    }
}

// A full disk (no room for data, inodes left) makes no empty log files: a new file that cannot
// take the line is removed again, and the open file takes the lines once there is room.
TEST(Logger, FullDiskMakesNoEmptyFiles) {
    TempDir tmp;
    TestTmpfs fs;
    if (!fs.mount_on(tmp.path)) GTEST_SKIP() << fs.why;
    logger_param_retry_ms = 0;
    std::string old = tmp.sub("P_2020_01_01_00_00_00.txt");
    write_file(old, std::string(8192, 'o'));  // whole pages: the next byte needs one more
    logger_ctx *l = make_logger(tmp.path);
    logger_start(l);
    struct statvfs st;
    ASSERT_EQ(0, statvfs(tmp.path.c_str(), &st));
    std::string size = "size=" + std::to_string((uint64_t)(st.f_blocks - st.f_bfree) * st.f_frsize);
    ASSERT_EQ(0, mount(nullptr, tmp.path.c_str(), nullptr, MS_REMOUNT, size.c_str())) << strerror(errno);
    testing::internal::CaptureStderr();
    logger(l, "line 1");
    logger(l, "line 2");
    EXPECT_EQ("LOGGER: unable to write: " + std::string(strerror(ENOSPC)) + "\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::vector<std::string>{"P_2020_01_01_00_00_00.txt"}, list_dir(tmp.path));
    ASSERT_TRUE(fs.room()) << fs.why;
    logger(l, "line 3");
    EXPECT_EQ(std::vector<std::string>{"P_2020_01_01_00_00_00.txt"}, list_dir(tmp.path));
    auto lines = lines_of(read_file(old).substr(8192));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("LOGGER: 2 lines were not written to the log file", lines[0].substr(20));
    EXPECT_EQ("line 3", lines[1].substr(20));
    free_logger(l);
    logger_param_retry_ms = 1000;
}

// A maxsize below the floor (0 rotated at every line, so that only a few seconds of log were
// kept) is raised to it, with a log line.
TEST(Logger, MaxsizeBelowTheFloorIsRaised) {
    for (uint64_t maxsize : {0, 100, 4095}) {
        SCOPED_TRACE(maxsize);
        TempDir tmp;
        logger_ctx *l = make_logger(tmp.path, maxsize);
        for (int i = 0; i < 20; i++) logger(l, "HTTP ready");
        EXPECT_EQ(4096u, l->maxsize);
        auto lines = lines_of(read_file(only_file(tmp.path)));
        ASSERT_EQ(21u, lines.size());
        EXPECT_EQ("LOGGER: maxsize " + std::to_string(maxsize) + " is below 4096 bytes: 4096 is used",
                  lines[0].substr(20));
        free_logger(l);
    }
}

// Past maxsize within the second the open file is named for, the logger writes on in it: it
// does not open it again (a file moved away meanwhile gets the lines; no new file appears).
TEST(Logger, NoRotationIntoTheOpenFile) {
    for (int attempt = 0; attempt < 5; attempt++) {
        TempDir tmp;
        std::string old = tmp.sub("P_2020_01_01_00_00_00.txt");
        write_file(old, std::string(5000, 'o'));
        set_mtime(old, time(nullptr) - 3600);
        logger_ctx *l = make_logger(tmp.path, 4096);
        char before[LOGGER_PATH_MAX], after[LOGGER_PATH_MAX];
        logger_start(l);
        logger_get_new_file(l, before);
        logger(l, "HTTP ready");  // rotates into the file of this second
        ASSERT_EQ(0, access(before, F_OK)) << before;
        l->maxsize = 10;  // every further line is past it
        ASSERT_EQ(0, rename(before, tmp.sub("moved.txt").c_str()));
        for (int i = 0; i < 3; i++) logger(l, "HTTP again");
        logger_get_new_file(l, after);
        bool same_second = strcmp(before, after) == 0;
        if (same_second) {
            EXPECT_EQ((std::vector<std::string>{"P_2020_01_01_00_00_00.txt", "moved.txt"}), list_dir(tmp.path));
            EXPECT_EQ(4u, lines_of(read_file(tmp.sub("moved.txt"))).size());
        }
        free_logger(l);
        if (same_second) return;
    }
    ADD_FAILURE() << "every attempt crossed a second";
}

// A failed write is reported once; while no new file can be had (the log directory is gone),
// the lines are counted all the same.
TEST(Logger, FailedWriteIsReported) {
    TempDir tmp;
    logger_ctx *l = make_logger(tmp.sub("logs"));
    l->flags |= LOGGER_ECHO | 1;
    logger_start(l);
    logger_open(l, "/dev/full");
    ASSERT_GE(l->fd, 0);
    ASSERT_EQ(0, rename(tmp.sub("logs").c_str(), tmp.sub("gone").c_str()));
    uint64_t size = l->size;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    logger(l, "HTTP ready");
    logger(l, "HTTP again");
    EXPECT_EQ(64u, testing::internal::GetCapturedStdout().size());  // the console still gets them
    EXPECT_EQ("LOGGER: unable to write: " + std::string(strerror(ENOSPC)) + "\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(size + 64, l->size);  // counted all the same
    EXPECT_STREQ("/dev/full", l->path);
    free_logger(l);
}

TEST(Logger, FilterDropsOtherLines) {
    TempDir tmp;
    logger_ctx *l = make_logger(tmp.path);
    l->filter = "keep";
    l->flags |= LOGGER_ECHO | 1;
    testing::internal::CaptureStdout();
    logger(l, "drop this");
    logger(l, "keep this");
    std::string out = testing::internal::GetCapturedStdout();
    auto lines = lines_of(read_file(only_file(tmp.path)));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("keep this", lines[0].substr(20));
    EXPECT_EQ(lines[0] + "\r\n", out);
    free_logger(l);
}

TEST(Logger, UniquePattern) {
    TempDir tmp;
    logger_ctx *l = make_logger(tmp.path);
    l->flags |= LOGGER_UNIQUE;
    uint64_t before = time_ms_real() / 1000;
    logger(l, "HTTP ready");
    uint64_t after = time_ms_real() / 1000;
    std::string pattern = l->pattern;
    ASSERT_EQ(0u, pattern.find("P_"));
    uint64_t secs = std::stoull(pattern.substr(2));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    auto names = list_dir(tmp.path);
    ASSERT_EQ(1u, names.size());
    EXPECT_EQ(0u, names[0].find(pattern + "_"));
    free_logger(l);
}

TEST(Logger, TimeTexts) {
    char out[LOGGER_TIME_SIZE];
    logger_timetostr(out, 0, 1);
    EXPECT_TRUE(shaped(out, "####_##_##_##_##_##")) << out;
    logger_timetostr(out, 0, 0);
    EXPECT_EQ(15u, strlen(out));
    EXPECT_TRUE(shaped(std::string(out) + ".000 ", kStamp)) << out;

    uint64_t now = time_stamp();
    logger_timetostr(out, now, 0);
    std::string line = std::string(out) + ".045 HTTP ready";
    EXPECT_EQ(((int64_t)now + time_zone_offset()) * 1000 + 45, logger_strtotime(line.data()));
    EXPECT_EQ('.', line[15]);
    std::string short_line = line.substr(0, 18);
    EXPECT_EQ(0, logger_strtotime(short_line.data()));
    EXPECT_EQ(0, logger_strtotime(nullptr));
}

TEST(Logger, MutexSerialisesThreads) {
    TempDir tmp;
    logger_ctx *l = make_logger(tmp.path);
    l->flags |= LOGGER_MUTEX;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([l, t] {
            for (int i = 0; i < 100; i++) logger(l, "thread %d line %03d", t, i);
        });
    for (auto &t : threads) t.join();
    auto lines = lines_of(read_file(only_file(tmp.path)));
    ASSERT_EQ(400u, lines.size());
    for (auto &line : lines) {
        EXPECT_TRUE(shaped(line.substr(0, 20), kStamp)) << line;
        EXPECT_TRUE(shaped(line.substr(20), "thread # line ###")) << line;
    }
    free_logger(l);
}

}  // namespace
