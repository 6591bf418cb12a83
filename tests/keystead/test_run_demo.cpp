// The demo runner (scripts/demo/run, what scripts/run-demo starts after building) with the built
// programs: started in a process group of its own and stopped as a terminal's Ctrl-C would, by
// SIGINT to the whole group. A clean stop must exit 0, round after round; a program that has to be
// killed must be named and make the runner exit non-zero.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "rawsock.h"
#include "testfs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string runner = BACKEND_SOURCE_DIR "/scripts/demo/run";
const auto bound = 90s;  // for each step; the programs start in well under a second unloaded

class RunDemo : public ::testing::Test {
  protected:
    TempDir tmp;
    std::string bin, out;
    pid_t pid = -1;

    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        bin = tmp.path + "/bin";
        out = tmp.path + "/out.txt";
        fs::create_directories(bin);
        for (const char *p : {"keystead", "bellhop", "connect"})
            fs::create_symlink(BACKEND_BINARY_DIR "/" + std::string(p), bin + "/" + p);
    }
    void TearDown() override {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        kill_programs_in(tmp.path);
    }

    // The processes working below dir (the programs run in sessions of their own), by name.
    static std::map<pid_t, std::string> programs_in(const std::string &dir) {
        std::map<pid_t, std::string> found;
        DIR *d = opendir("/proc");
        if (!d) return found;
        while (dirent *e = readdir(d)) {
            pid_t p = atoi(e->d_name);
            if (p <= 0) continue;
            std::error_code ec;
            std::string proc = "/proc/" + std::string(e->d_name);
            fs::path cwd = fs::read_symlink(proc + "/cwd", ec);
            std::string comm = read_file(proc + "/comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (!ec && cwd.string().rfind(dir + "/", 0) == 0) found[p] = comm;
        }
        closedir(d);
        return found;
    }
    static void kill_programs_in(const std::string &dir) {
        for (const auto &p : programs_in(dir)) kill(p.first, SIGKILL);
    }
    // The programs of the demo still running (the runner and its sleeps aside).
    std::set<std::string> running_programs() const {
        std::set<std::string> now;
        for (const auto &p : programs_in(tmp.path + "/demo"))
            if (p.second == "keystead" || p.second == "bellhop" || p.second == "connect") now.insert(p.second);
        return now;
    }
    bool wait_for_programs(const std::set<std::string> &names) {
        for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
            if (running_programs() == names) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    void start(const char *double_mode = nullptr) {
        std::string port = std::to_string(raw_free_port()), tunnel = std::to_string(raw_free_port());
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);  // no text of a round before
        ASSERT_GE(fd, 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGINT, SIG_DFL);  // a shell cannot trap what it inherits ignored
            signal(SIGTERM, SIG_DFL);
            dup2(fd, 1);
            dup2(fd, 2);
            setenv("DEMO_PORT", port.c_str(), 1);
            setenv("DEMO_TUNNEL_PORT", tunnel.c_str(), 1);
            if (double_mode) setenv("STOP_DOUBLE", double_mode, 1);
            execl("/bin/bash", "bash", runner.c_str(), (tmp.path + "/demo").c_str(), bin.c_str(), (char *)nullptr);
            _exit(127);
        }
        setpgid(pid, pid);
        close(fd);
    }
    // The runner with the stop double of that mode in connect's place, until all three are up.
    void start_up(const char *double_mode) {
        fs::remove(bin + "/connect");
        fs::create_symlink(BACKEND_BINARY_DIR "/tests/fixture_stop_double", bin + "/connect");
        start(double_mode);
        ASSERT_TRUE(wait_for_text("Ctrl-C stops all three.")) << output();
    }
    std::string output() const { return read_file(out); }
    bool wait_for_text(const std::string &text) {
        for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The runner's exit status, or -1 when it does not end in time (or ends by a signal).
    int wait_exit() {
        for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
};

TEST_F(RunDemo, CtrlCStopsCleanlyEveryTime) {
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        start();
        ASSERT_TRUE(wait_for_text("Ctrl-C stops all three.")) << output();
        // At another moment of the runner's wait in each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 60));
        ASSERT_EQ(kill(-pid, SIGINT), 0);  // the terminal's Ctrl-C: to the whole foreground group
        EXPECT_EQ(wait_exit(), 0) << output();
        EXPECT_NE(output().find("run-demo: keystead, bellhop and connect stopped"), std::string::npos) << output();
        EXPECT_EQ(running_programs(), std::set<std::string>{}) << output();  // "stopped" means stopped
        kill_programs_in(tmp.path);
        if (HasFailure()) break;
    }
}

// A Ctrl-C reaches the runner, which asks each program once: a program of the terminal's group
// would get a second SIGINT from the runner on top of the terminal's.
TEST_F(RunDemo, EachProgramIsAskedOnce) {
    ASSERT_NO_FATAL_FAILURE(start_up("count"));
    ASSERT_EQ(kill(-pid, SIGINT), 0);
    EXPECT_EQ(wait_exit(), 0) << output();  // the double exits 1 after a second SIGINT
}

TEST_F(RunDemo, AProgramThatHadToBeKilledIsNamed) {
    ASSERT_NO_FATAL_FAILURE(start_up("deaf"));
    // Ctrl-C three times: SIGINT, then SIGTERM, then SIGKILL to what still runs.
    ASSERT_EQ(kill(-pid, SIGINT), 0);
    ASSERT_TRUE(wait_for_programs({"connect"})) << output();  // the two others stopped
    ASSERT_EQ(kill(-pid, SIGINT), 0);
    ASSERT_TRUE(wait_for_text("sending SIGTERM")) << output();
    ASSERT_EQ(kill(-pid, SIGINT), 0);
    EXPECT_EQ(wait_exit(), 1) << output();
    std::string text = output();
    EXPECT_NE(text.find("run-demo: connect was ended by SIGKILL"), std::string::npos) << text;
    EXPECT_EQ(text.find("run-demo: keystead "), std::string::npos) << text;  // stopped cleanly
    EXPECT_EQ(text.find(" stopped\n"), std::string::npos) << text;
}

}  // namespace
