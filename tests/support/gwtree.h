// A temporary gateway tree for tests that run service programs as processes: one directory per
// service beside its siblings, each holding a copy of the program (a service resolves its files
// against its executable's directory), and process control with deadlines.
//
// Processes run with the tree's root as working directory, so unix-socket names in the
// configuration and in "services.json" are shared by every service of the tree, and in a
// private mount namespace whose /etc/resolv.conf names only a loopback server (resolver.h). Every process
// still running is killed, and the tree removed, when the GwTree is destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rawsock.h"
#include "ws_client.h"

struct GwProc {
    pid_t pid = -1;
    std::string dir;  // the service's directory
    std::string exe;  // the copied program
    int status = -1;  // wait status once it ended
    bool ended = false;
};

struct GwTree {
    // The tree's directory sits one level below a fresh temporary directory (base), so that the
    // files a service finds above the tree ("../../ssl/..." beside its directory) stay inside it.
    std::string base;             // removed at the end, with everything in it
    std::string root;             // the tree's directory: base + "/gateway"
    std::vector<GwProc *> procs;  // every process started here
    int user = -1;                // >= 0: the user and group id programs run as

    GwTree();
    ~GwTree();
    GwTree(const GwTree &) = delete;
    GwTree &operator=(const GwTree &) = delete;

    // Creates root/name and copies the program at binary into it (keeping its file name).
    // Returns the service's directory.
    std::string add_service(const std::string &name, const std::string &binary);
    std::string dir(const std::string &name) const { return root + "/" + name; }
    std::string path(const std::string &name, const std::string &file) const { return root + "/" + name + "/" + file; }

    // The copied program of a service: the only executable regular file of its directory,
    // scripts named "*.sh" aside ("" when there is none).
    std::string program(const std::string &name) const;
    // Starts the copied program of a service with extra environment entries ("NAME=value",
    // replacing inherited ones of that name),
    // standard output and error going to "stdout.txt" in its directory. NULL on failure.
    GwProc *start(const std::string &name, const std::vector<std::string> &env = {});
    // Sends sig and waits at most timeout_ms for the process to end; kills it (SIGKILL) when it
    // did not. true when it ended by itself.
    bool stop(GwProc *p, int sig = 15, int timeout_ms = 10000);
    // Waits at most timeout_ms for the process to end by itself. true when it did.
    bool wait(GwProc *p, int timeout_ms);
    // SIGKILL and reap.
    void kill9(GwProc *p);
    // Whether the process still runs (reaps it when it ended).
    bool alive(GwProc *p);
    // Exit status of a process that ended by exiting; -1 otherwise.
    static int exit_code(const GwProc *p);
    // Programs started from now on run as user and group id, without supplementary groups; the
    // tree's files as they are now are handed to that user. false on failure.
    bool run_as(int id);
};

// In the child of a tree, right before its program: becomes the tree's user, if it has one
// (ends the child with status 126 when that fails).
void gw_become_user(const GwTree &t);

// Polls pred every 10 ms until it holds or timeout_ms passed; true when it held.
bool gw_wait_for(const std::function<bool()> &pred, int timeout_ms);
// Whole file, "" when missing; found (may be NULL) tells which.
std::string gw_read(const std::string &path, bool *found = nullptr);
// What a shell command writes to its standard output ("" when it cannot be run).
std::string gw_run(const std::string &command);
// Writes a file whole; false on failure.
bool gw_write(const std::string &path, const std::string &data);
bool gw_exists(const std::string &path);
// Resident memory of a process in KiB (VmRSS of /proc/<pid>/status); -1 when unknown.
long gw_vm_rss_kb(pid_t pid);
// Its anonymous part (RssAnon): the heap and other private memory, without the pages of mapped
// files that the kernel drops and reads again as other processes need memory.
long gw_rss_anon_kb(pid_t pid);
// Programs started from now on free memory at once under AddressSanitizer (no quarantine), so
// that their resident sizes mean what they say; nothing in other builds.
void gw_asan_no_quarantine(void);
// The connection is still open: no end of stream and no reset waiting.
bool gw_still_open(int fd);
// Number of lines of text that contain needle.
int gw_count(const std::string &text, const std::string &needle);
// Lines of text, without their LF or CR LF (no empty line for a final line break).
std::vector<std::string> gw_lines(const std::string &text);
// The text of every file in a service's log directory, oldest first ("last_crash_log.txt", the
// copy made after a crash, left out); "" when there is none.
std::string gw_logs(const std::string &dir);

// A blocking JSON-RPC client of a service, framed here from the wire formats with plain
// sockets: BNRY frames on the service's unix socket, or WebSocket text frames on its TCP port.
struct GwClient {
    bool ws = false;
    RawFd fd;         // BNRY
    std::string buf;  // BNRY bytes read; taken up to pos
    size_t pos = 0;
    WsPeer peer;                     // WebSocket
    std::vector<std::string> notes;  // messages that call() read past (notifications)
    bool closed = false;             // the service closed the connection

    // Connects, retrying until the socket accepts or the deadline passes.
    bool connect_unix(const std::string &path, int timeout_ms = 10000);
    bool connect_ws(uint16_t port, int timeout_ms = 10000, const char *src_ip = nullptr);
    void close();
    bool send(const std::string &text);
    // The next message (pings and service commands skipped); false on time-out or close.
    bool recv(std::string *text, int timeout_ms);
    // Sends a request and returns the first message whose "id" is the given id ("" on time-out);
    // messages read before it are kept in notes.
    std::string call(const std::string &id, const std::string &text, int timeout_ms = 10000);
    // The next notification: from notes first, else read. "" on time-out.
    std::string next_note(int timeout_ms);
    // The next subscription message of event (notes first; other messages skipped). "" on time-out.
    std::string next_event(const std::string &event, int timeout_ms);
};

// {"jsonrpc":"2.0","id":"<id>","method":"<method>"[,"params":<params>]}
std::string gw_request(const std::string &id, const std::string &method, const std::string &params = "");
