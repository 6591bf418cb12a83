/*
 * Checks the registry of error names and the errors.json list made from it. Names go into
 * process-wide slots through the registering calls and come back out through the text functions,
 * while errmin and errmax follow the range in use, so each test needs the reset its fixture does.
 * The list tests start from three known codes and follow them into JSON text and on to a file,
 * where descriptions from the old file have to survive. Conditions that end the process run in a
 * child, so they leave the registry of the other tests alone.
 */
#include <gtest/gtest.h>

#include "testfs.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "err.h"
#include "errlist.h"

namespace {

// Every test starts from an empty registry.
class Err : public ::testing::Test {
  protected:
    // errclear empties the slots but keeps the range, so the range is reset by hand. The minimum
    // starts above the maximum, so the first code registered becomes both.
    void SetUp() override {
        errclear();
        errmin = 10000;
        errmax = 0;
    }
    // The call is virtual: after an ErrList test it runs that class's SetUp and registers its
    // three codes again. The next test's own SetUp clears them.
    void TearDown() override { SetUp(); }
};

// Makes null results comparable and printable; building a std::string from a null pointer is
// undefined.
std::string text_of(const char *s) { return s ? s : "<NULL>"; }

TEST_F(Err, StrTexts) {
    ASSERT_EQ(ERR_REG_OK, ERR_REG(2300, "NS_ERROR_OVERFLOW"));
    errset(9000, "HIGH_SLOT");
    struct {
        int code;
        // A copy rather than a pointer, because strerror may reuse its buffer at the next call and
        // the table calls it several times.
        std::string text;
    } cases[] = {
        {0, "<NULL>"},
        {2, strerror(2)},
        {EACCES, strerror(EACCES)},
        {1999, strerror(1999)},
        {2300, "NS_ERROR_OVERFLOW"},
        {2999, "ERROR_UNREGISTERED"},
        {9000, "HIGH_SLOT"},  // errstr reads every slot, errexst does not
        {9999, "ERROR_UNREGISTERED"},
        {10000, "ERROR_UNREGISTERED"},
        {10001, "UNREGISTERED ERROR 10001"},
        {2147483647, "UNREGISTERED ERROR 2147483647"},
        {-5, "ERROR_UNREGISTERED"},
        {-1, "ERROR"},
        {-32700, "Parse error"},
        {-32600, "Invalid Request"},
        {-32601, "Method not found"},
        {-32602, "Invalid params"},
        {-32603, "Internal error"},
        {-32604, "ERROR_UNREGISTERED"},
        {-2147483647 - 1, "ERROR_UNREGISTERED"},
    };
    // The table covers the edges of each kind of code: system errors up to 1999, the slots,
    // numbers above 10000, which are printed with their value, and the JSON-RPC codes with a
    // neighbour that has no text. The last code is the lowest int, written as a subtraction
    // because its positive half does not fit an int.
    for (const auto &c : cases) EXPECT_EQ(c.text, text_of(errstr(c.code))) << "code " << c.code;
}

TEST_F(Err, ExstOnlyUpTo7999) {
    // 7999 and 8000 sit on either side of the limit. Both slots are filled, so the null for 8000
    // comes from the limit and not from an empty slot.
    errset(7999, "LAST_REPORTED");
    errset(8000, "NEVER_REPORTED");
    EXPECT_STREQ("LAST_REPORTED", errexst(7999));
    EXPECT_EQ(nullptr, errexst(8000));
    EXPECT_STREQ("NEVER_REPORTED", errstr(8000));
    EXPECT_EQ(nullptr, errexst(1999));
    EXPECT_EQ(nullptr, errexst(2001));
    EXPECT_EQ(nullptr, errexst(-1));
}

TEST_F(Err, SAndOk) {
    // One registered code is enough. A registered name comes first, with a differing caller text
    // in brackets, and is not repeated when the two are equal. For the codes without a slot name a
    // caller text replaces the general one. For 0, errok says "ok" whatever the caller passes.
    ERR_REG(2450, "NS_RPC_ERROR_SEND");
    struct {
        int code;
        const char *caller;
        std::string s;
        std::string ok;
    } cases[] = {
        {2450, nullptr, "NS_RPC_ERROR_SEND", "NS_RPC_ERROR_SEND"},
        {2450, "NS_RPC_ERROR_SEND", "NS_RPC_ERROR_SEND", "NS_RPC_ERROR_SEND"},
        {2450, "no link", "NS_RPC_ERROR_SEND (no link)", "NS_RPC_ERROR_SEND (no link)"},
        {2451, "caller text", "caller text", "caller text"},
        {2451, nullptr, "ERROR_UNREGISTERED", "ERROR_UNREGISTERED"},
        {-32601, nullptr, "Method not found", "Method not found"},
        {-32601, "x", "x", "x"},
        {0, nullptr, "<NULL>", "ok"},
        {0, "text", "text", "ok"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.s, text_of(errs(c.code, c.caller))) << c.code;
        EXPECT_EQ(c.ok, text_of(errok(c.code, c.caller))) << c.code;
    }
}

TEST_F(Err, SCutsLongTextAndTakesItsOwnBuffer) {
    ERR_REG(2300, "NS_ERROR_OVERFLOW");
    std::string caller(400, 'x');
    // Copied at once, since the result may lie in the shared errbuffer, which the call below
    // writes to again.
    std::string got = errs(2300, caller.c_str());
    // The name, the bracket and 400 characters do not fit, so the text fills the buffer up to its
    // ending zero.
    EXPECT_EQ(ERR_BUFFER_SIZE - 1u, got.size());
    EXPECT_EQ(0u, got.find("NS_ERROR_OVERFLOW (xxx"));
    // A caller text that is itself in errbuffer.
    EXPECT_STREQ("NS_ERROR_OVERFLOW (UNREGISTERED ERROR 12345)", errs(2300, errstr(12345)));
}

TEST_F(Err, RegistrationTracksRange) {
    // The middle code goes first, then a lower and a higher one, so each end of the range has to
    // move on its own.
    EXPECT_EQ(ERR_REG_OK, ERR_REG(2400, "NS_HTTP_ERROR_A"));
    EXPECT_EQ(ERR_REG_OK, ERR_REG(2300, "NS_ERROR_OVERFLOW"));
    EXPECT_EQ(ERR_REG_OK, ERR_REG(3616, "KVDB_ERROR_Z"));
    EXPECT_EQ(2300, errmin);
    EXPECT_EQ(3616, errmax);
    errclear();
    EXPECT_EQ(nullptr, errexst(2300));
    EXPECT_EQ(2300, errmin);  // errclear keeps the range
    EXPECT_EQ(3616, errmax);
}

TEST_F(Err, SameNameTwiceIsAccepted) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_REG_OK, ERR_REG(2300, "NS_ERROR_OVERFLOW"));
    // A separate copy of the text, so that a comparison by address instead of by content would
    // stop the program here.
    std::string again = "NS_ERROR_OVERFLOW";  // equal text, other storage
    EXPECT_EQ(ERR_REG_OK, ERR_REG(2300, again.c_str()));
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_STREQ("NS_ERROR_OVERFLOW", errstr(2300));
}

// At the abort of a dying registration, says on stderr what the slots of 2300 and 2450 then hold.
void report_slots(int) {
    const char *codes[] = {"2300", "2450"};
    for (const char *code : codes) {
        const char *name = errcodes[atoi(code) - ERR_OFFSET];
        for (const char *part : {"at the stop ", code, " is ", name ? name : "empty", "\n"})
            if (write(2, part, strlen(part)) < 0) return;
    }
}

// A second name for a code stops the program with the failed condition and where it was, before
// the slot takes the name (a table stops at its clashing entry, those before it registered).
TEST_F(Err, ConflictingNameStopsTheProgram) {
    ASSERT_EQ(ERR_REG_OK, ERR_REG(2300, "NS_ERROR_OVERFLOW"));
    // Four lines down is the ERR_REG call that has to fail, and the expected message names that
    // line. Adding or removing a line between here and there means changing the 4.
    int line = __LINE__ + 4;
    EXPECT_DEATH(
        {
            signal(SIGABRT, report_slots);
            ERR_REG(2300, "NS_ERROR_OTHER");
        },
        "test_err.cpp:" + std::to_string(line) +
            ": .*TestBody.*: Assertion `errcodes\\[2300 - ERR_OFFSET\\] == NULL "
            "\\|\\| strcmp\\(errcodes\\[2300 - ERR_OFFSET\\], \"NS_ERROR_OTHER\"\\) == 0' failed: code 2300 is already "
            "registered as \"NS_ERROR_OVERFLOW\"\n"
            "at the stop 2300 is NS_ERROR_OVERFLOW\nat the stop 2450 is empty\n");
    // The clash comes second on purpose: 2450 is in its slot at the stop and 2300 still has its
    // first name. The registration happens in the child, so 2450 stays empty here.
    static const err_name clash[] = {{2450, "NS_RPC_ERROR_A"}, {2300, "OTHER"}};
    EXPECT_DEATH(
        {
            signal(SIGABRT, report_slots);
            ERR_REG_TABLE(clash);
        },
        "\"OTHER\".*\nat the stop 2300 is NS_ERROR_OVERFLOW\nat the stop 2450 is NS_RPC_ERROR_A\n");
}

TEST_F(Err, RegisterOutsideTableIsRefused) {
    // 1999 and 10000 lie just outside the slots for 2000 to 9999. Each refusal has to name the
    // rejected text on stderr, so that a wrong code can be found.
    for (int code : {0, 1999, 10000, -1, 12000}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ERR_REG_RANGE, errreg(code, "OUTSIDE")) << code;
        EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("OUTSIDE")) << code;
    }
    ::testing::internal::CaptureStderr();
    // A missing name is refused with the same result, although the code itself is in range.
    EXPECT_EQ(ERR_REG_RANGE, errreg(2300, nullptr));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(10000, errmin);
    EXPECT_EQ(0, errmax);
}

#define NS_ERROR_PARSER 2301
TEST_F(Err, RegisterByConstantName) {
    // The slot gets the constant's spelling as its name and the constant's value as its code, so
    // the two cannot drift apart.
    EXPECT_EQ(ERR_REG_OK, ERR_REG_NAME(NS_ERROR_PARSER));
    EXPECT_STREQ("NS_ERROR_PARSER", errexst(2301));
}

TEST_F(Err, TableRegistration) {
    // The entry for 2451 stands twice with the same name, which a table may do just as single
    // registrations may.
    static const err_name table[] = {
        {2450, "NS_RPC_ERROR_A"},
        {2451, "NS_RPC_ERROR_B"},
        {2451, "NS_RPC_ERROR_B"},
        {2452, "NS_RPC_ERROR_C"},
    };
    EXPECT_EQ(ERR_REG_OK, ERR_REG_TABLE(table));
    EXPECT_STREQ("NS_RPC_ERROR_B", errexst(2451));
    EXPECT_EQ(2450, errmin);
    EXPECT_EQ(2452, errmax);
}

TEST_F(Err, SetReplacesAndIgnoresOutside) {
    // Unlike ERR_REG, errset replaces a differing name without stopping. Codes outside the slots
    // are ignored and must not widen the range either.
    errset(2300, "FIRST");
    errset(2300, "SECOND");
    EXPECT_STREQ("SECOND", errstr(2300));
    errset(1999, "LOW");
    errset(10000, "HIGH");
    EXPECT_EQ(2300, errmin);
    EXPECT_EQ(2300, errmax);
    errset(9999, "TOP");
    EXPECT_EQ(9999, errmax);
    EXPECT_STREQ("TOP", errstr(9999));
}

TEST_F(Err, ExitPrintsAndEnds) {
    ERR_REG(3050, "KEYSTEAD_ERROR_X");
    // The pattern is anchored at both ends, so nothing else may be printed. The formatted text
    // comes first and the code's own text after the colon; with no format the code's text stands
    // alone.
    EXPECT_EXIT(errexit(3050, "open %s #%d", "config.cfg", 7), ::testing::ExitedWithCode(1),
                "^open config.cfg #7: KEYSTEAD_ERROR_X\n$");
    EXPECT_EXIT(errexit(-32700, nullptr), ::testing::ExitedWithCode(1), "^Parse error\n$");
    std::string long_msg(2000, 'm');
    // Of the 2000 characters 999 are printed, and the code's text still follows the cut message.
    EXPECT_EXIT(errexit(-1, "%s", long_msg.c_str()), ::testing::ExitedWithCode(1), "^m{999}: ERROR\n$");
}

// ---- errors.json ----

class ErrList : public Err {
  protected:
    // The base reset comes first, since a name left from another test could clash with these. The
    // codes are registered out of order, so the ascending list in kFresh shows that it follows the
    // codes and not the calls.
    void SetUp() override {
        Err::SetUp();
        ERR_REG(2301, "NS_ERROR_PARSER");
        ERR_REG(2300, "NS_ERROR_OVERFLOW");
        ERR_REG(2450, "NS_RPC_ERROR_A");
    }
};

const std::string kFresh = R"([{"name":"NS_ERROR_OVERFLOW","code":2300},{"name":"NS_ERROR_PARSER","code":2301},)"
                           R"({"name":"NS_RPC_ERROR_A","code":2450}])";

TEST_F(ErrList, TextKeepsDescriptions) {
    // Every old text meets the same three codes. Names and codes in the result come from the
    // registry; an old element can add nothing but its "desc", matched by code.
    struct {
        const char *old;
        std::string text;
    } cases[] = {
        {nullptr, kFresh},
        {"", kFresh},
        {R"([ {"name":"NS_ERROR_OVERFLOW", "code":2300, "desc": { "en" : "x", "ru" : "y" } } ])",
         R"([{"name":"NS_ERROR_OVERFLOW","code":2300,"desc":{"en":"x","ru":"y"}},{"name":"NS_ERROR_PARSER","code":2301},)"
         R"({"name":"NS_RPC_ERROR_A","code":2450}])"},
        // the code as a string matches; 2300.0 does not
        {R"([{"code":"2301","desc":"parser"},{"code":2300.0,"desc":"no"}])",
         R"([{"name":"NS_ERROR_OVERFLOW","code":2300},{"name":"NS_ERROR_PARSER","code":2301,"desc":"parser"},)"
         R"({"name":"NS_RPC_ERROR_A","code":2450}])"},
        // a later element replaces an earlier one, also with no description
        {R"([{"code":2300,"desc":"a"},{"code":2300,"desc":"b"},{"code":2450,"desc":"c"},{"code":2450}])",
         R"([{"name":"NS_ERROR_OVERFLOW","code":2300,"desc":"b"},{"name":"NS_ERROR_PARSER","code":2301},)"
         R"({"name":"NS_RPC_ERROR_A","code":2450}])"},
        // descriptions of codes no longer registered are dropped; odd elements are skipped
        {R"([{"code":2999,"desc":"gone"},5,"x",null,[2300],{"desc":"no code"},{"code":null,"desc":"n"}])", kFresh},
        // any JSON value survives, compacted and escaped again
        {R"([{"code":2300,"desc":[1, 2.5, null, true]},{"code":2301,"desc":null},)"
         R"({"code":2450,"desc":"q\"b\\s\n\u0001/"}])",
         R"([{"name":"NS_ERROR_OVERFLOW","code":2300,"desc":[1,2.5,null,true]},)"
         R"({"name":"NS_ERROR_PARSER","code":2301,"desc":null},)"
         R"({"name":"NS_RPC_ERROR_A","code":2450,"desc":"q\"b\\s\n\u0001/"}])"},
        // an object, or not JSON at all, contributes nothing
        {R"({"code":2300,"desc":"x"})", kFresh},
        {"not json at all", kFresh},
        {R"([{"code":2300,"desc":"x"})", kFresh},  // incomplete
    };
    for (const auto &c : cases) {
        // The length goes in separately, and the null text goes with length 0 because strlen must
        // not be given null.
        std::string got = errlist_text(c.old, c.old ? strlen(c.old) : 0);
        EXPECT_EQ(c.text, got) << (c.old ? c.old : "<NULL>");
    }
}

TEST_F(ErrList, TextCoversRegisteredRangeOnly) {
    errset(8000, "NOT_LISTED");  // 8000 and above are never reported as registered
    errset(2000, "FIRST_SLOT");
    errset(7999, "LAST_LISTED");
    std::string text = errlist_text(nullptr, 0);
    EXPECT_EQ(0u, text.find(R"([{"name":"FIRST_SLOT","code":2000},{"name":"NS_ERROR_OVERFLOW","code":2300})"));
    EXPECT_NE(std::string::npos, text.find(R"({"name":"LAST_LISTED","code":7999}])"));
    EXPECT_EQ(std::string::npos, text.find("NOT_LISTED"));
    errclear();
    // The range is still 2000 to 7999 after errclear, so the empty array shows that empty slots
    // inside the range are passed over.
    EXPECT_EQ("[]", errlist_text(nullptr, 0));
}

TEST_F(ErrList, WritesOnlyWhenChanged) {
    TempDir tmp;
    std::string path = tmp.sub("errors.json");
    ASSERT_EQ(ERRLIST_WRITTEN, errlist_write(path.c_str()));
    EXPECT_EQ(kFresh, read_file(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // Aged by hand, an unchanged registry leaves the file alone: same inode, same time.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // A date far in the past makes any rewrite show in the modification time, however soon after
    // the first write it comes. The inode would show a file replaced by a new one.
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old_times, 0));
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(ERRLIST_UNCHANGED, errlist_write(path.c_str()));
    struct stat again;
    ASSERT_EQ(0, stat(path.c_str(), &again));
    EXPECT_EQ(st.st_ino, again.st_ino);
    EXPECT_EQ(1000000000, again.st_mtim.tv_sec);

    // A description added by hand survives a rewrite caused by a new code.
    std::string edited = kFresh;
    // The 12 characters replaced are "code":2300} with its quotes and brace, so the description
    // lands inside that element.
    edited.replace(edited.find(R"("code":2300})"), 12, R"("code":2300,"desc":{"en":"x","ru":"y"}})");
    write_file(path, edited);
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), old_times, 0));
    EXPECT_EQ(ERRLIST_UNCHANGED, errlist_write(path.c_str()));  // the description alone is no change
    // 2302 belongs between 2301 and 2450, so the rewrite has to insert an element and keep the
    // description of an earlier one.
    ERR_REG(2302, "NS_ERROR_WRITE");
    EXPECT_EQ(ERRLIST_WRITTEN, errlist_write(path.c_str()));
    EXPECT_EQ(R"([{"name":"NS_ERROR_OVERFLOW","code":2300,"desc":{"en":"x","ru":"y"}},)"
              R"({"name":"NS_ERROR_PARSER","code":2301},{"name":"NS_ERROR_WRITE","code":2302},)"
              R"({"name":"NS_RPC_ERROR_A","code":2450}])",
              read_file(path));
    ASSERT_EQ(0, stat(path.c_str(), &again));
    EXPECT_NE(1000000000, again.st_mtim.tv_sec);
    EXPECT_EQ(ERRLIST_UNCHANGED, errlist_write(path.c_str()));
}

// An old file that is not a JSON array (a typo in a hand edit) is kept as "errors.json.bad"
// before the fresh list replaces it; the next start finds nothing to keep.
TEST_F(ErrList, KeepsBadOldFileBesideTheFreshList) {
    // An object, plain text, an array cut short, bytes that are not UTF-8, and a missing comma
    // between two elements, the likeliest slip in a hand edit.
    for (const char *old : {"{\"a\":1}", "garbage", "[1,2", "\xff\xfe",
                            "[{\"code\":2300,\"desc\":{\"en\":\"x\"}}{\"code\":2301,\"desc\":\"y\"}]"}) {
        SCOPED_TRACE(old);
        TempDir tmp;
        std::string path = tmp.sub("errors.json");
        write_file(path, old);
        // An older kept copy is in the way each time and has to give way to the newer one.
        write_file(path + ".bad", "an older one");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ERRLIST_WRITTEN, errlist_write(path.c_str()));
        EXPECT_EQ("errlist: " + path + " is no JSON array; kept as " + path + ".bad\n",
                  ::testing::internal::GetCapturedStderr());
        EXPECT_EQ(kFresh, read_file(path));
        EXPECT_EQ(old, read_file(path + ".bad"));
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ERRLIST_UNCHANGED, errlist_write(path.c_str()));
        EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
        EXPECT_EQ(old, read_file(path + ".bad"));
    }
    // A copy that cannot be made leaves the old file as it is.
    TempDir tmp;
    std::string path = tmp.sub("errors.json");
    write_file(path, "garbage");
    // A directory under the copy's name cannot be replaced by a file. The fresh list must then not
    // be written either, or the old text would be lost.
    ASSERT_EQ(0, mkdir((path + ".bad").c_str(), 0750));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ERRLIST_FAILED, errlist_write(path.c_str()));
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("cannot be kept as " + path + ".bad"));
    EXPECT_EQ("garbage", read_file(path));
}

TEST_F(ErrList, FailedWriteIsReported) {
    TempDir tmp;
    write_file(tmp.sub("plain"), "x");
    std::string path = tmp.sub("plain/errors.json");  // its directory is a file
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ERRLIST_FAILED, errlist_write(path.c_str()));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, err.find("errlist: cannot write " + path + ": ")) << err;
    EXPECT_EQ("x", read_file(tmp.sub("plain")));

    ::testing::internal::CaptureStderr();
    // A null path is reported as a failure with a line on stderr, not followed.
    EXPECT_EQ(ERRLIST_FAILED, errlist_write(nullptr));
    EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
}

// An old file that is there but cannot be read keeps what it holds: a directory, a FIFO (which a
// write would wait on for ever), a file of another user without permission (read with the
// file-system rights of an unprivileged user). One line says so; nothing is written.
TEST_F(ErrList, FileThatCannotBeReadIsLeftAlone) {
    enum Kind { DIRECTORY, FIFO, ROOT_ONLY };
    struct Case {
        const char *name;
        Kind kind;
        const char *reason;
    } cases[] = {
        {"directory", DIRECTORY, "Is a directory"},
        {"FIFO", FIFO, "not a regular file"},
        {"without permission", ROOT_ONLY, "Permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        // The unprivileged user may write in the directory, so replacing the file would be
        // possible. That it stays is then the doing of errlist_write and not of the directory's
        // permissions.
        ASSERT_EQ(0, chmod(tmp.path.c_str(), 0777));
        std::string path = tmp.sub("errors.json");
        const std::string edited = R"([{"code":2300,"desc":"by hand"}])";
        if (c.kind == DIRECTORY) {
            ASSERT_EQ(0, mkdir(path.c_str(), 0755));
        } else if (c.kind == FIFO) {
            ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
        } else {
            write_file(path, edited);
            ASSERT_EQ(0, chmod(path.c_str(), 0600));
        }
        setfsuid(65534);
        // setfsuid reports no error and returns the previous id. Calling it with -1, which is no
        // valid id, changes nothing and reads back whether the first call took effect; without
        // root rights it does not, and the test is skipped.
        if (setfsuid((uid_t)-1) != 65534) {
            setfsuid(0);
            GTEST_SKIP() << "cannot change the file-system user";
        }
        ::testing::internal::CaptureStderr();
        int rc = errlist_write(path.c_str());
        std::string err = ::testing::internal::GetCapturedStderr();
        // Root's file rights come back before any check, because reading the 0600 file below needs
        // them.
        setfsuid(0);
        EXPECT_EQ(ERRLIST_FAILED, rc);
        EXPECT_EQ("errlist: " + path + " cannot be read: " + c.reason + "; left as it is\n", err);
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_EQ(c.kind == DIRECTORY, S_ISDIR(st.st_mode));
        EXPECT_EQ(c.kind == FIFO, S_ISFIFO(st.st_mode));
        if (c.kind == ROOT_ONLY) {
            EXPECT_EQ(edited, read_file(path));
        }
    }
}

TEST_F(ErrList, WritesBesideTheExecutable) {
    char exe[4096] = {0};
    // readlink adds no ending zero. The array starts zeroed and its last byte is held back, so the
    // path ends properly at any length.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    std::string path = exe;
    path = path.substr(0, path.rfind('/')) + "/errors.json";
    // A list left by an earlier run could equal the new one and turn the first result into
    // ERRLIST_UNCHANGED.
    unlink(path.c_str());
    EXPECT_EQ(ERRLIST_WRITTEN, errlist());
    EXPECT_EQ(kFresh, read_file(path));
    EXPECT_EQ(ERRLIST_UNCHANGED, errlist());
    unlink(path.c_str());
}

}  // namespace
