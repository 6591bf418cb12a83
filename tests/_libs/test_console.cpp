// Console prompts fed from a pipe: the exact prompt and echo texts, defaults, answers that are
// asked again, long lines, the end of the input, and a stop signal while a prompt waits.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>

#include "console.h"
#include "sigterm.h"
#include "testfs.h"

namespace {

#define CL CONSOLE_CLEAR_LINE

// Runs body with input (then the end of the input) on console_fd and standard output caught.
std::string with_console(const std::string &input, const std::function<void()> &body) {
    TempDir d;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), (ssize_t)input.size());
    close(fds[1]);
    console_reset();
    console_fd = fds[0];
    fflush(stdout);
    int saved = dup(1);
    int out = open(d.sub("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    close(out);
    body();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fds[0]);
    console_fd = 0;
    return read_file(d.sub("out"));
}

TEST(Console, Prompts) {
    const int yes = 1, no = 0, port = 443;
    struct Case {
        const char *what;
        std::string input;
        std::function<std::string()> ask;  // the answer as text
        std::string output;
        std::string answer;
        int end;
    };
    auto b = [](const char *p, const int *def) {
        return [=] { return std::to_string(console_input_bool_param(p, def)); };
    };
    auto s = [](const char *p, const char *def) {
        return [=] {
            std::optional<std::string> a = console_input_str_param(p, def);
            return a ? "<" + *a + ">" : std::string("nullopt");
        };
    };
    auto n = [](const char *p, const int *def) {
        return [=] { return std::to_string(console_input_int_param(p, def)); };
    };
    const Case cases[] = {
        {"bool default yes, empty", "\n", b("Q", &yes), "Q [Y/n]: " CL "Q [Y/n]: Y\n", "1", 0},
        {"bool default no, empty", "\n", b("Q", &no), "Q [y/N]: " CL "Q [y/N]: N\n", "0", 0},
        {"bool y over default no", "y\n", b("Q", &no), "Q [y/N]: ", "1", 0},
        {"bool word beginning with N", "Nope\n", b("Q", &yes), "Q [Y/n]: ", "0", 0},
        {"bool asked again", "x\n\t\nYes\n", b("Q", &yes), "Q [Y/n]: " CL "Q [Y/n]: " CL "Q [Y/n]: ", "1", 0},
        {"bool without default", "\nn\n", b("Q", nullptr), "Q (Y|N): Q (Y|N): ", "0", 0},
        {"bool CR LF", "y\r\n", b("Q", &no), "Q [y/N]: ", "1", 0},
        {"bool last line without LF", "y", b("Q", &no), "Q [y/N]: ", "1", 0},
        {"bool at the end", "", b("Q", &yes), "Q [Y/n]: ", "0", CONSOLE_END_INPUT},
        {"bool end after a wrong answer", "x\n", b("Q", nullptr), "Q (Y|N): " CL "Q (Y|N): ", "0", CONSOLE_END_INPUT},
        {"text default", "\n", s("H", "host"), "H [host]: " CL "H [host]: host\n", "<host>", 0},
        {"text answer", "other host\n", s("H", "host"), "H [host]: ", "<other host>", 0},
        {"text without default", "\n\nabc\n", s("H", nullptr), "H: H: H: ", "<abc>", 0},
        {"text at the end", "", s("H", "host"), "H [host]: ", "nullopt", CONSOLE_END_INPUT},
        {"number default", "\n", n("P", &port), "P [443]: " CL "P [443]: 443\n", "443", 0},
        {"number asked again", "abc\n-5\n", n("P", &port), "P [443]: " CL "P [443]: ", "-5", 0},
        {"number up to the first other character", "8443x1\n", n("P", &port), "P [443]: ", "8443", 0},
        {"number: a minus alone is none", "-\n- 3\n7\n", n("P", &port), "P [443]: " CL "P [443]: " CL "P [443]: ", "7",
         0},
        {"number without default", "\n5\n", n("P", nullptr), "P: " CL "P: ", "5", 0},
        {"number held to the int range", "99999999999999999999\n", n("P", nullptr), "P: ", std::to_string(INT_MAX), 0},
        {"negative number held", "-99999999999999999999\n", n("P", nullptr), "P: ", std::to_string(INT_MIN), 0},
        {"number at the end", "", n("P", &port), "P [443]: ", "443", CONSOLE_END_INPUT},
        {"press key", "xyz\n", [] { return std::to_string(console_press_key()); }, "", std::to_string('x'), 0},
        {"press key, empty", "\n", [] { return std::to_string(console_press_key()); }, "", std::to_string('\n'), 0},
        {"press key at the end", "", [] { return std::to_string(console_press_key()); }, "", "-1", CONSOLE_END_INPUT},
        {"NULL prompt", "\n", b(nullptr, &yes), " [Y/n]: " CL " [Y/n]: Y\n", "1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer;
        std::string out = with_console(c.input, [&] { answer = c.ask(); });
        EXPECT_EQ(out, c.output);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(console_end, c.end);
    }
}

// Answers read ahead belong to the next prompts; a long line keeps its start and never spills
// into the next answer; once the input ended every prompt returns at once.
TEST(Console, LinesAcrossPrompts) {
    const std::string long_line(1000, 'a');
    const int yes = 1;
    std::optional<std::string> first, second;
    int flag = -1, number = -1, key = 0;
    std::string out = with_console("y\n" + long_line + "\nnext\n12\n", [&] {
        flag = console_input_bool_param("Q", nullptr);
        first = console_input_str_param("A", nullptr);
        second = console_input_str_param("B", nullptr);
        number = console_input_int_param("N", nullptr);
        key = console_press_key();
    });
    EXPECT_EQ(flag, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::string(CONSOLE_LINE - 1, 'a'));
    EXPECT_EQ(second, std::optional<std::string>("next"));
    EXPECT_EQ(number, 12);
    EXPECT_EQ(key, -1);
    EXPECT_EQ(console_end, CONSOLE_END_INPUT);
    EXPECT_EQ(out, "Q (Y|N): A: B: N: ");
    // After the end nothing more is asked or read: the answers of a fresh input are not taken.
    out = with_console("y\n", [&] {
        console_end = CONSOLE_END_INPUT;
        flag = console_input_bool_param("Q", &yes);
    });
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(out, "");
    console_reset();
}

// A stop requested while a prompt waits (the signal interrupts the wait) or before it ends the
// prompt without an answer.
TEST(Console, StopWhileWaiting) {
    EXPECT_EXIT(
        {
            sigterm();
            console_on_stop = sigterm;
            int fds[2];
            if (pipe(fds) != 0) _exit(2);
            console_fd = fds[0];  // nothing ever arrives, the write end stays open
            pid_t killer = fork();
            if (killer == 0) {
                usleep(200 * 1000);
                kill(getppid(), SIGTERM);
                _exit(0);
            }
            int yes = 1;
            int r = console_input_bool_param("Q", &yes);
            waitpid(killer, nullptr, 0);
            int ok = r == 0 && console_end == CONSOLE_END_SIGNAL;
            // Later prompts return at once.
            ok = ok && console_input_str_param("H", "d") == std::nullopt;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            static int stop = 0;
            console_on_stop = [] { return stop; };
            int fds[2];
            if (pipe(fds) != 0 || write(fds[1], "y\n", 2) != 2) _exit(2);
            console_fd = fds[0];
            stop = 1;
            int r = console_input_bool_param("Q", nullptr);
            _exit(r == 0 && console_end == CONSOLE_END_SIGNAL ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
