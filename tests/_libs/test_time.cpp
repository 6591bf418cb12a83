#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "time_.h"
#include "testfs.h"

namespace {

const char *const kFile = "time_correction.dat";

// Stepped by the tests in place of the coarse monotonic clock that spaces the reload checks.
uint64_t fake_seconds = 1000;
uint64_t fake_clock() { return fake_seconds; }

std::vector<unsigned char> correction_bytes(int64_t offset_ms, int64_t zone_shift_s) {
    std::vector<unsigned char> b(16);
    memcpy(b.data(), &offset_ms, 8);  // machine byte order
    memcpy(b.data() + 8, &zone_shift_s, 8);
    return b;
}

std::vector<unsigned char> head(std::vector<unsigned char> b, size_t n) {
    b.resize(n);
    return b;
}

std::vector<unsigned char> plus_byte(std::vector<unsigned char> b) {
    b.push_back(0);
    return b;
}

// Writes the file in place (not truncated, same inode when it exists), as a foreign writer would,
// then sets its modification time.
void put_file(const std::vector<unsigned char> &bytes, time_t mtime_s, long mtime_ns = 0, bool truncate = true) {
    int fd = open(kFile, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    if (!bytes.empty()) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), 0));
    }
    close(fd);
    struct timespec ts[2] = {{mtime_s, mtime_ns}, {mtime_s, mtime_ns}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, kFile, ts, 0)) << strerror(errno);
}

std::vector<unsigned char> read_file() {
    std::vector<unsigned char> b;
    int fd = open(kFile, O_RDONLY);
    if (fd < 0) return b;
    unsigned char buf[64];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n > 0) b.assign(buf, buf + n);
    return b;
}

std::vector<std::string> dir_entries(const char *dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir);
    if (!d) return names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

// One reload check one (fake) second after the previous one.
void next_check() {
    fake_seconds++;
    time_global_check();
}

int64_t offset() { return time_correction_get()->offset_ms; }
int64_t shift() { return time_correction_get()->zone_shift_s; }

// Runs in a fresh temporary working directory with the fake check clock and a known zone; restores
// the working directory, the zone and the clock and removes the directory afterwards.
class TimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(old_cwd_, 0);
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = tmp_.path;
        ASSERT_EQ(0, chdir(dir_.c_str()));
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz) old_tz_ = tz;
        set_tz("UTC0");
        time_on_check_clock = fake_clock;
        time_reset_correction();
        next_check();  // the module now remembers "no file"
    }

    void TearDown() override {
        time_reset_correction();
        next_check();
        time_on_check_clock = nullptr;
        if (old_cwd_ >= 0) {
            EXPECT_EQ(0, fchdir(old_cwd_));
            close(old_cwd_);
        }
        if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    static void set_tz(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

    TempDir tmp_;  // removed after TearDown has left it
    int old_cwd_ = -1;
    std::string dir_;
    bool had_tz_ = false;
    std::string old_tz_;
};

// The zone's offset now, computed without the module.
int32_t zone_now() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return static_cast<int32_t>(tm.tm_gmtoff);
}

// A named zone when tzdata is installed, else an equivalent POSIX zone string.
const char *zone(const char *name, const char *posix) {
    std::string path = std::string("/usr/share/zoneinfo/") + name;
    return access(path.c_str(), R_OK) == 0 ? name : posix;
}

TEST_F(TimeTest, WithoutFileCorrectedClockIsSystemClock) {
    EXPECT_EQ(0, offset());
    EXPECT_EQ(0, shift());
    uint64_t real = time_ms_real();
    uint64_t corrected = time_ms();
    EXPECT_GE(corrected, real);
    EXPECT_LT(corrected - real, 1000u);
    EXPECT_EQ(0, time_zone_offset());
}

TEST_F(TimeTest, FileContentsAreValidatedOnReload) {
    const int64_t limit = TIME_OFFSET_LIMIT_MS;
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        int64_t offset, shift;
    } cases[] = {
        {"one hour ahead", correction_bytes(3600000, 0), 3600000, 0},
        {"negative offset and shift", correction_bytes(-5000, -34200), -5000, -34200},
        {"shift at the upper limit", correction_bytes(1, 86400), 1, 86400},
        {"shift at the lower limit", correction_bytes(1, -86400), 1, -86400},
        {"shift above the limit reads as 0", correction_bytes(7, 90000), 7, 0},
        {"shift below the limit reads as 0", correction_bytes(7, -86401), 7, 0},
        {"offset at its limit", correction_bytes(limit, 0), limit, 0},
        {"offset beyond its limit: ignored", correction_bytes(limit + 1, 60), 0, 0},
        {"garbage offset: ignored", correction_bytes(INT64_MIN, 0), 0, 0},
        {"8 bytes: the offset, no shift", head(correction_bytes(5000, 60), 8), 5000, 0},
        {"15 bytes: the missing byte is zero", head(correction_bytes(5000, 60), 15), 5000, 60},
        {"4 bytes: the offset's low half", head(correction_bytes(INT64_C(0x100000007), 60), 4), 7, 0},
        {"empty file: zero", {}, 0, 0},
        {"17 bytes: the first 16 count", plus_byte(correction_bytes(5000, 60)), 5000, 60},
    };
    time_t mtime = 1700000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_file(c.bytes, mtime++);
        next_check();
        EXPECT_EQ(c.offset, offset());
        EXPECT_EQ(c.shift, shift());
    }
}

TEST_F(TimeTest, OffsetMovesTheCorrectedClocks) {
    put_file(correction_bytes(3600000, 0), 1700000000);
    next_check();
    uint64_t real = time_ms_real();
    uint64_t ms = time_ms();
    EXPECT_GE(ms, real + 3600000);
    EXPECT_LT(ms, real + 3600000 + 1000);
    EXPECT_NEAR(static_cast<double>(time_us()), static_cast<double>(time_real() + 3600000000ull), 1e6);
    EXPECT_EQ(time_stamp(), time_s());
    EXPECT_GE(time_stamp(), real / 1000 + 3600);
    EXPECT_EQ(0, time_zone_offset());  // the offset does not move the zone

    // A negative offset larger than the clock itself never wraps around.
    time_reset_correction();
    put_file(correction_bytes(-TIME_OFFSET_LIMIT_MS, 0), 1700000001);
    next_check();
    EXPECT_EQ(0u, time_ms());
}

TEST_F(TimeTest, ReloadAtMostOncePerCheckSecond) {
    put_file(correction_bytes(1000, 0), 1700000000);
    next_check();
    ASSERT_EQ(1000, offset());
    put_file(correction_bytes(2000, 0), 1700000005);
    time_global_check();  // same second of the check clock: the file is not looked at
    time_ms();
    EXPECT_EQ(1000, offset());
    next_check();
    EXPECT_EQ(2000, offset());
}

TEST_F(TimeTest, RereadOnlyWhenModificationTimeChanged) {
    put_file(correction_bytes(1000, 0), 1700000000, 500);
    next_check();
    ASSERT_EQ(1000, offset());

    // New bytes in place with the same modification time: not seen.
    put_file(correction_bytes(2000, 0), 1700000000, 500, false);
    next_check();
    EXPECT_EQ(1000, offset());

    // A change within the same second of the modification time is seen (the nanoseconds differ).
    put_file(correction_bytes(3000, 0), 1700000000, 900, false);
    next_check();
    EXPECT_EQ(3000, offset());

    // An earlier modification time is a change too.
    put_file(correction_bytes(4000, 0), 1600000000, 0, false);
    next_check();
    EXPECT_EQ(4000, offset());
}

TEST_F(TimeTest, RemovedFileResetsTheCorrection) {
    put_file(correction_bytes(3600000, 600), 1700000000);
    next_check();
    ASSERT_EQ(3600000, offset());
    ASSERT_EQ(0, unlink(kFile));
    time_ms();
    EXPECT_EQ(3600000, offset());  // not before the next check second
    next_check();
    EXPECT_EQ(0, offset());
    EXPECT_EQ(0, shift());
}

TEST_F(TimeTest, CorrectWritesTheFileAtomically) {
    EXPECT_EQ(0, time_correct(1500));
    EXPECT_EQ(0, time_correct(-500));
    EXPECT_EQ(1000, offset());
    EXPECT_EQ(correction_bytes(1000, 0), read_file());
    struct stat st;
    ASSERT_EQ(0, stat(kFile, &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ino_t first = st.st_ino;

    // A foreign link to the old file keeps its old content: the file is replaced, not rewritten.
    ASSERT_EQ(0, link(kFile, "old_link"));
    EXPECT_EQ(0, time_correct(1000));
    ASSERT_EQ(0, stat(kFile, &st));
    EXPECT_NE(first, st.st_ino);
    EXPECT_EQ(correction_bytes(2000, 0), read_file());
    unlink("old_link");

    // No temporary file is left behind.
    EXPECT_EQ(std::vector<std::string>{kFile}, dir_entries("."));

    // The writer's own next check reads back what it wrote.
    next_check();
    EXPECT_EQ(2000, offset());
}

TEST_F(TimeTest, CorrectRefusesOffsetsOutOfRange) {
    ASSERT_EQ(0, time_correct(1000));
    struct {
        int64_t ms;
    } cases[] = {{INT64_MAX}, {INT64_MIN}, {TIME_OFFSET_LIMIT_MS}, {-TIME_OFFSET_LIMIT_MS - 1001}};
    for (auto c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(-1, time_correct(c.ms));
        EXPECT_EQ(1000, offset());
        EXPECT_EQ(correction_bytes(1000, 0), read_file());
    }
    EXPECT_EQ(0, time_correct(TIME_OFFSET_LIMIT_MS - 1000));
    EXPECT_EQ(TIME_OFFSET_LIMIT_MS, offset());
}

// A change that would make the clock read before 1970 is refused and changes nothing.
TEST_F(TimeTest, ChangesThatPutTheClockBefore1970AreRefused) {
    ASSERT_EQ(0, time_correct(1000));
    const int64_t below = -(static_cast<int64_t>(time_ms_real()) + 86400000);  // a day before 1970
    EXPECT_EQ(-1, time_correct(below));
    EXPECT_EQ(-1, time_correct_zone(below, 3600));
    EXPECT_EQ(-1, time_set_clock_zone(-1, 3600));
    EXPECT_EQ(1000, offset());
    EXPECT_EQ(0, shift());
    EXPECT_EQ(correction_bytes(1000, 0), read_file());
}

// Setting the clock, or moving it by what a peer measured against the time it read, gives the
// time asked for whatever the earlier offset was, also one that holds the clock at 1970 (a file
// written by another process).
TEST_F(TimeTest, ClockReadsWhatItWasSetToWhateverTheEarlierOffset) {
    const int64_t year = INT64_C(365) * 86400000;
    const int64_t want = INT64_C(1700000000000);
    const struct {
        const char *what;
        int64_t earlier;
    } cases[] = {
        {"none", 0},
        {"ahead", 3600000},
        {"behind", -3600000},
        {"a year before 1970", -(static_cast<int64_t>(time_ms_real()) + year)},
    };
    time_t mtime = 1700000000;
    for (const auto &c : cases) {
        for (bool set : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (set ? ", set" : ", moved"));
            put_file(correction_bytes(c.earlier, 0), mtime++);
            next_check();
            ASSERT_EQ(c.earlier, offset());
            int rc = set ? time_set_clock_zone(want, 7200) : time_correct_zone(want - (int64_t)time_ms(), 7200);
            ASSERT_EQ(0, rc);
            int64_t now = static_cast<int64_t>(time_ms());
            EXPECT_GE(now, want);
            EXPECT_LT(now, want + 1000);
            EXPECT_EQ(7200, time_zone_offset());
            int64_t made = offset();
            next_check();
            EXPECT_EQ(made, offset()) << "the file holds the change";
        }
    }
}

TEST_F(TimeTest, DirectoryInPlaceOfTheFileIsNotReplaced) {
    ASSERT_EQ(0, mkdir(kFile, 0700));  // rename fails
    EXPECT_EQ(EISDIR, time_correct(2500));
    EXPECT_EQ(0, offset());
    next_check();  // a directory is no correction file: ignored, counts as absent
    EXPECT_EQ(0, offset());
    EXPECT_EQ(std::vector<std::string>{kFile}, dir_entries("."));
    ASSERT_EQ(0, rmdir(kFile));
}

// A change that cannot be written (a full disk) fails and changes nothing: the clock reported
// afterwards, also after the next reload check, is the one of the file in place.
TEST_F(TimeTest, UnwritableChangeFailsAndChangesNothing) {
    TestTmpfs fs;
    ASSERT_EQ(0, mkdir("fs", 0700));
    if (!fs.mount_on(dir_ + "/fs")) GTEST_SKIP() << fs.why;
    ASSERT_EQ(0, chdir("fs"));
    put_file(correction_bytes(3600000, 7200), 1700000000);
    next_check();
    ASSERT_EQ(3600000, offset());
    ASSERT_TRUE(fs.full()) << fs.why;
    struct {
        const char *what;
        int (*call)();
    } cases[] = {
        {"time_correct", [] { return time_correct(5000); }},
        {"time_set_zone", [] { return time_set_zone(-3600); }},
        {"time_correct after time_set_zone", [] { return time_set_zone(-3600) + time_correct(5000); }},
        {"time_correct_zone", [] { return time_correct_zone(5000, -3600); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(0, c.call());
        for (int check = 0; check < 2; check++) {
            EXPECT_EQ(3600000, offset());
            EXPECT_EQ(7200, shift());
            uint64_t real = time_ms_real();
            uint64_t ms = time_ms();
            EXPECT_GE(ms, real + 3600000);
            EXPECT_LT(ms, real + 3600000 + 1000);
            EXPECT_EQ(7200, time_zone_offset());
            next_check();
        }
        EXPECT_EQ(correction_bytes(3600000, 7200), read_file());
        EXPECT_EQ(std::vector<std::string>{kFile}, dir_entries("."));
    }
    EXPECT_EQ(ENOSPC, time_correct(5000));
    // With room again the change is made, offset and zone in one write.
    ASSERT_TRUE(fs.room()) << fs.why;
    EXPECT_EQ(0, time_correct_zone(5000, -3600));
    EXPECT_EQ(3605000, offset());
    EXPECT_EQ(-3600, shift());
    EXPECT_EQ(correction_bytes(3605000, -3600), read_file());
    ASSERT_EQ(0, chdir(dir_.c_str()));
}

// A services directory that takes no new file while time_correction.dat may be written: the
// change is written over the file in place (same inode), synced, and is in force. Where the file
// itself may not be written either, the change fails and nothing changes.
TEST_F(TimeTest, ChangeInADirectoryThatTakesNoNewFileIsWrittenInPlace) {
    struct Case {
        const char *what;
        int error;  // of the atomic route
        bool file_writable;
    } cases[] = {
        {"no right to write the directory", EACCES, true},
        {"no right to write the directory nor the file", EACCES, false},
        {"read-only mount of the directory, the file writable", EROFS, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_file(correction_bytes(3600000, 7200), 1700000000);
        next_check();
        ASSERT_EQ(3600000, offset());
        struct stat before;
        ASSERT_EQ(0, stat(kFile, &before));
        // The condition, made for this process alone: the unprivileged file-system user, or a
        // private mount namespace with the directory mounted read-only over the writable file.
        bool unprivileged = c.error == EACCES;
        if (unprivileged) {
            ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
            ASSERT_EQ(0, chmod(kFile, c.file_writable ? 0666 : 0644));
            setfsuid(65534);
            if (setfsuid((uid_t)-1) != 65534) GTEST_SKIP() << "cannot change the file-system user";
        } else {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
            ASSERT_EQ(0, mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
            std::string file = dir_ + "/" + kFile;
            ASSERT_EQ(0, mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
            ASSERT_EQ(0, mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr))
                << strerror(errno);
            ASSERT_EQ(0, chdir(dir_.c_str()));  // into the read-only mount
        }
        int rc = time_correct_zone(5000, -3600);
        std::vector<unsigned char> bytes = read_file();
        next_check();
        int64_t later_offset = offset(), later_shift = shift();
        struct stat after;
        ASSERT_EQ(0, stat(kFile, &after));
        std::vector<std::string> entries = dir_entries(".");
        if (unprivileged) {
            setfsuid(0);
        } else {
            umount2((dir_ + "/" + kFile).c_str(), MNT_DETACH);
            umount2(dir_.c_str(), MNT_DETACH);
            ASSERT_EQ(0, chdir(dir_.c_str()));
        }
        if (c.file_writable) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(correction_bytes(3605000, -3600), bytes);
            EXPECT_EQ(3605000, later_offset);
            EXPECT_EQ(-3600, later_shift);
        } else {
            EXPECT_EQ(c.error, rc);
            EXPECT_EQ(correction_bytes(3600000, 7200), bytes);
            EXPECT_EQ(3600000, later_offset);
            EXPECT_EQ(7200, later_shift);
        }
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(std::vector<std::string>{kFile}, entries);
        ASSERT_EQ(0, unlink(kFile));
        next_check();
    }
}

// No file can be opened while it lives: the process has used up its descriptors.
struct NoDescriptors {
    struct rlimit old = {};
    bool ok = false;
    NoDescriptors() {
        int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest < 0 || close(lowest) != 0 || getrlimit(RLIMIT_NOFILE, &old) != 0) return;
        struct rlimit none = old;
        none.rlim_cur = (rlim_t)lowest;
        ok = setrlimit(RLIMIT_NOFILE, &none) == 0;
    }
    ~NoDescriptors() {
        if (ok) setrlimit(RLIMIT_NOFILE, &old);
    }
};

// A reload whose read fails (no descriptor left) keeps the correction in force, and the next
// check reads the file again although it has not changed since.
TEST_F(TimeTest, FailedReadKeepsTheCorrectionAndReadsAgain) {
    put_file(correction_bytes(3600000, 7200), 1700000000);
    next_check();
    ASSERT_EQ(3600000, offset());
    put_file(correction_bytes(5000, 60), 1700000001);
    {
        NoDescriptors none;
        ASSERT_TRUE(none.ok);
        next_check();
    }
    EXPECT_EQ(3600000, offset());
    EXPECT_EQ(7200, shift());
    EXPECT_EQ(7200, time_zone_offset());
    next_check();
    EXPECT_EQ(5000, offset());
    EXPECT_EQ(60, shift());
}

TEST_F(TimeTest, FifoInPlaceOfTheFileDoesNotBlock) {
    ASSERT_EQ(0, mkfifo(kFile, 0600));
    next_check();
    EXPECT_EQ(0, offset());
    EXPECT_EQ(0, time_set_zone(3600));  // re-reads the file first
    EXPECT_EQ(3600, shift());
    ASSERT_EQ(0, unlink(kFile));
}

TEST_F(TimeTest, CorrectionIsSharedThroughTheWorkingDirectory) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Another service in the same directory sets the clock and the zone.
        int ok = time_correct(-7000) == 0 && time_set_zone(19800) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    next_check();
    EXPECT_EQ(-7000, offset());
    EXPECT_EQ(19800, shift());
    EXPECT_EQ(19800, time_zone_offset());
}

TEST_F(TimeTest, SetZoneStoresTheShiftAgainstTheSystemZone) {
    struct Case {
        const char *tz;
        int64_t wanted;
    } cases[] = {
        {"UTC0", 10800},
        {zone("UTC", "UTC0"), -43200},
        {zone("Australia/Adelaide", "ACST-9:30ACDT,M10.1.0,M4.1.0/3"), 34200},
        {zone("Pacific/Kiritimati", "LINT-14"), 50400},
        {zone("Pacific/Kiritimati", "LINT-14"), 0},
        {zone("Etc/GMT+12", "XYZ+12"), -43200},
        {"XYZ-9:30", 50400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        set_tz(c.tz);
        int32_t sys = zone_now();
        EXPECT_EQ(sys, time_get_system_zone());
        ASSERT_EQ(0, time_set_zone(c.wanted));
        EXPECT_EQ(c.wanted - sys, shift());
        EXPECT_EQ(c.wanted, time_zone_offset());
        time_fields f;
        time_time(0, &f);
        EXPECT_EQ(c.wanted, f.zone_offset);
        EXPECT_EQ(correction_bytes(0, c.wanted - sys), read_file());
    }
}

TEST_F(TimeTest, SetZoneKeepsOtherFieldsAndRefusesShiftsOutOfRange) {
    // The offset written meanwhile by another service survives (the file is re-read first).
    put_file(correction_bytes(123456, 0), 1700000000);
    EXPECT_EQ(0, time_set_zone(3600));
    EXPECT_EQ(correction_bytes(123456, 3600), read_file());

    set_tz("XYZ+12");  // -12:00: +14:00 would need a shift of 26 hours
    EXPECT_EQ(-1, time_set_zone(50400));
    EXPECT_EQ(3600, shift());
    EXPECT_EQ(-1, time_set_zone(INT64_MIN));
    EXPECT_EQ(-1, time_set_zone(INT64_MAX));
    EXPECT_EQ(correction_bytes(123456, 3600), read_file());
}

TEST_F(TimeTest, LocalTimeAppliesTheZoneShift) {
    put_file(correction_bytes(0, 3600), 1700000000);
    next_check();
    time_fields f;
    time_time(1700000000, &f);  // 2023-11-14 22:13:20 UTC, a Tuesday
    EXPECT_EQ(2023, f.year);
    EXPECT_EQ(11, f.month);
    EXPECT_EQ(14, f.day);
    EXPECT_EQ(2, f.weekday);
    EXPECT_EQ(317, f.yday);
    EXPECT_EQ(23, f.hour);
    EXPECT_EQ(13, f.minute);
    EXPECT_EQ(20, f.second);
    EXPECT_EQ(3600, f.zone_offset);

    const struct tm *tm = time_local(1700000000 + 3600);  // past midnight: next day, a Wednesday
    EXPECT_EQ(15, tm->tm_mday);
    EXPECT_EQ(0, tm->tm_hour);
    time_time(1700000000 + 3600 + 4 * 86400, &f);  // Sunday
    EXPECT_EQ(7, f.weekday);
}

TEST_F(TimeTest, TimeFieldsHoldWideZoneOffsets) {
    struct Case {
        const char *tz;
        int32_t offset;
    } cases[] = {
        {"XYZ-9:30", 34200},
        {zone("Pacific/Kiritimati", "LINT-14"), 50400},
        {zone("Etc/GMT+12", "XYZ+12"), -43200},
        {zone("UTC", "UTC0"), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        set_tz(c.tz);
        time_fields f;
        time_time(4102444800u, &f);  // 2100-01-01 00:00:00 UTC
        EXPECT_EQ(c.offset, f.zone_offset);
        EXPECT_EQ(c.offset, time_zone_offset());
        struct tm tm;
        time_t t = static_cast<time_t>(4102444800u);
        localtime_r(&t, &tm);
        EXPECT_EQ(tm.tm_year + 1900, f.year);
        EXPECT_EQ(tm.tm_hour, f.hour);
        EXPECT_EQ(tm.tm_min, f.minute);
    }
}

TEST_F(TimeTest, TimeToStr) {
    struct Case {
        uint64_t time;
        const char *format;
        const char *expect;
    } cases[] = {
        {1700000000u, "%H:%M:%S.%F", "22:13:20.000"},
        {1700000000123u, "%H:%M:%S.%F", "22:13:20.123"},
        {1700000000005u, "%H:%M:%S.%F", "22:13:20.005"},
        {1700000000005u, "%H:%M:%S.%f", "22:13:20.5"},
        {1700000000123u, nullptr, "Nov 14 22:13:20.123"},
        {1700000000123u, "%F %f|%f", "2023-11-14 123|123"},  // with %f, %F is strftime's date
        {1700000000123u, "%%F %F", "%F 123"},
        {1700000000123u, "%%f %F", "%f 123"},
        {1700000000123u, "100%", "100%"},
        {1700000000123u, "", ""},
        {4294967296u, "%Y-%m-%d %H:%M:%S.%F", "2106-02-07 06:28:16.000"},  // 2^32: still seconds
        {4294967297u, "%Y-%m-%d %H:%M:%S.%F", "1970-02-19 17:02:47.297"},  // above: milliseconds
        {4102444800u, "%Y-%m-%d %H:%M:%S", "2100-01-01 00:00:00"},
        {16725225600999u, "%Y-%m-%d %H:%M:%S.%F", "2500-01-01 00:00:00.999"},
        {2208988800000u, "%s", "2208988800"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format ? c.format : "(default)");
        char out[64];
        memset(out, 'x', sizeof(out));
        time_to_str(out, sizeof(out), c.time, c.format);
        EXPECT_STREQ(c.expect, out);
    }
}

TEST_F(TimeTest, TimeToStrLimitsAndShift) {
    char out[8];
    memset(out, 'x', sizeof(out));
    time_to_str(out, sizeof(out), 1700000000u, "%Y-%m-%d %H:%M");  // does not fit
    EXPECT_STREQ("", out);
    memset(out, 'x', sizeof(out));
    time_to_str(out, 0, 1700000000u, "%Y");
    EXPECT_EQ('x', out[0]);
    time_to_str(nullptr, 10, 1700000000u, "%Y");

    char big[64];
    time_to_str(big, sizeof(big), UINT64_MAX, "%Y");  // beyond any calendar: no crash
    time_to_str(big, sizeof(big), 0, "%Y");           // now
    char year[8];
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(year, sizeof(year), "%Y", &tm);
    EXPECT_STREQ(year, big);

    put_file(correction_bytes(0, -34200), 1700000000);
    next_check();
    time_to_str(big, sizeof(big), 1700000000123u, "%H:%M:%S.%F");
    EXPECT_STREQ("12:43:20.123", big);
}

TEST_F(TimeTest, FromFields) {
    struct Case {
        const char *tz;
    } zones[] = {{"UTC0"}, {"XYZ-9:30"}, {zone("Pacific/Kiritimati", "LINT-14")}, {"XYZ+12"}};
    for (const Case &z : zones) {
        SCOPED_TRACE(z.tz);
        set_tz(z.tz);
        // Without daylight saving, both give the fields read as UTC.
        EXPECT_EQ(2208988800, time_from_ymdhms(2040, 1, 1, 0, 0, 0));
        EXPECT_EQ(1700000000, time_from_ymdhms(2023, 11, 14, 22, 13, 20));
        EXPECT_EQ(2208988800, time_from_iso8601("2040-01-01T00:00:00+0000"));
        EXPECT_EQ(2208988800, time_from_iso8601("2040-01-01T00:00:00+0300"));  // zone ignored
    }
    EXPECT_EQ(0, time_from_iso8601(nullptr));
    EXPECT_EQ(0, time_from_iso8601("not a time"));
    EXPECT_EQ(0, time_from_iso8601("2040-01-01"));
}

TEST_F(TimeTest, CorrectionExchange) {
    EXPECT_EQ(0, time_correction_complete(INT64_MAX));  // no exchange started
    EXPECT_EQ(0, offset());

    // Learn the exact start time: the same millisecond before and after the start call.
    uint64_t before = 0, after = 1;
    for (int i = 0; i < 1000 && before != after; i++) {
        before = time_ms();
        time_correction_start();
        after = time_ms();
    }
    ASSERT_EQ(before, after);
    // The peer answered with our own start time: half the round trip off at most, nothing changes.
    EXPECT_EQ(0, time_correction_complete(static_cast<int64_t>(before)));
    EXPECT_EQ(0, offset());

    time_correction_start();
    int64_t peer = static_cast<int64_t>(time_ms()) + 3600000;
    int64_t delta = time_correction_complete(peer);
    EXPECT_NEAR(3600000.0, static_cast<double>(delta), 1000.0);
    EXPECT_EQ(delta, offset());
    EXPECT_EQ(correction_bytes(delta, 0), read_file());

    // Peers whose times cannot be applied leave everything unchanged.
    for (int64_t bad : {INT64_MIN, INT64_MAX}) {
        time_correction_start();
        EXPECT_EQ(0, time_correction_complete(bad));
        EXPECT_EQ(delta, offset());
    }
}

TEST_F(TimeTest, ResetRemovesTheFile) {
    ASSERT_EQ(0, time_correct(42));
    ASSERT_EQ(0, access(kFile, F_OK));
    time_reset_correction();
    EXPECT_EQ(0, offset());
    EXPECT_NE(0, access(kFile, F_OK));
}

TEST(TimeClocks, MonotonicAndRealClocks) {
    uint64_t up0 = time_uptime();
    EXPECT_EQ(0u, up0);
    uint64_t a = time_clock();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    uint64_t b = time_clock();
    uint64_t mid = static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
    EXPECT_LE(a, mid);
    EXPECT_LE(mid, b);
    EXPECT_GE(time_uptime(), 0u);

    uint64_t r0 = time_real();
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t r1 = time_real();
    uint64_t rmid = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    EXPECT_LE(r0, rmid);
    EXPECT_LE(rmid, r1);
    EXPECT_GT(r0, 1700000000ull * 1000000);  // 64-bit microseconds on every build
    uint64_t ms = time_ms_real();            // read first: the order of a call's arguments is not fixed
    uint64_t us = time_real();
    EXPECT_LE(ms, us / 1000);
}

TEST(TimeClocks, Stopwatch) {
    testing::internal::CaptureStdout();
    time_start();
    double ms = time_end();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(ms, 0.0);
    char expect[128];
    snprintf(expect, sizeof(expect),
             "================== timer start ===================\n"
             "================== %.3f ms ===================\n",
             ms);
    EXPECT_EQ(expect, out);
}

}  // namespace
