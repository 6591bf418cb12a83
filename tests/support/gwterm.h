// Console programs of a temporary gateway tree: one run on a pseudo-terminal, driven like a
// user at a terminal (keys typed, output awaited), and one run with its standard input taken
// from a text (or /dev/null), each with deadlines. The processes are registered with the tree,
// which kills what still runs when it is destroyed.
#pragma once

#include <string>
#include <vector>

#include "gwtree.h"

struct GwTerm {
    GwTree *tree = nullptr;
    GwProc *proc = nullptr;
    int master = -1;  // the terminal's controlling side
    std::string raw;  // every byte the program wrote, as the terminal gave it
    std::string out;  // the same with the terminal's "\r\n" turned back into "\n"
    size_t mark = 0;  // offset in out just past the last expect()

    GwTerm() = default;
    ~GwTerm();
    GwTerm(const GwTerm &) = delete;
    GwTerm &operator=(const GwTerm &) = delete;

    // Starts the program of a service with arguments on a new terminal (its controlling
    // terminal, standard input, output and error), in the tree's root. false on failure.
    bool start(GwTree &t, const std::string &name, const std::vector<std::string> &args);
    // Reads output until out, after mark, holds needle; mark then moves past it. false when it
    // did not come within timeout_ms or the program closed the terminal.
    bool expect(const std::string &needle, int timeout_ms = 10000);
    // The output after mark that expect() skipped over or has not looked at yet.
    std::string rest() const { return out.substr(mark); }
    // Types keys (Enter is "\r", Ctrl-C "\x03", Ctrl-D "\x04").
    bool send(const std::string &keys);
    // Reads the output to its end and waits for the program: its exit status, 128 + the
    // signal that ended it, or -1 when it did not end within timeout_ms (it is then killed).
    int finish(int timeout_ms = 10000);

  private:
    // Reads what is there within timeout_ms; false once the terminal is closed.
    bool pump(int timeout_ms);
    bool closed = false;
};

// Runs the program of a service with arguments, standard input from input (none: /dev/null),
// standard output and error into out and err (may be NULL). Exit status, 128 + signal, or -1
// when it did not end within timeout_ms (it is then killed).
int gw_run(GwTree &t, const std::string &name, const std::vector<std::string> &args, const std::string *input,
           std::string *out, std::string *err, int timeout_ms = 10000);
// gw_run with standard output on out_fd (a full device, a pipe whose reading end is closed),
// and SIGPIPE ignored when the program starts if ignore_sigpipe (as under "trap '' PIPE").
int gw_run_to(GwTree &t, const std::string &name, const std::vector<std::string> &args, const std::string *input,
              int out_fd, bool ignore_sigpipe, std::string *err, int timeout_ms = 10000);
