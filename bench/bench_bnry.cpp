// BNRY throughput over a unix socket: a plain-socket peer writes (or reads) batches of frames and
// the library's accepted side parses (or sends) them in its event loop.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ns.h"
#include "ns_bnry.h"

namespace {

const int kBatch = 64;

// Both ends of the connection live in one thread, so the plain peer must not block while the
// library's side needs ns_poll to make progress.
struct Link {
    std::string dir, path;
    int fd = -1;  // the plain peer
    // Stays null until on_event sees the connection during ns_poll; connect_link waits for that.
    ns_bnry_connection *accepted = nullptr;
    uint64_t frames = 0;  // frames delivered to the accepted side
};
// on_event finds its counters through this pointer, not its arguments, so only one Link can be
// open at a time.
Link *g_link = nullptr;

int on_event(ns_bnry_connection *b, int ev, void *, void *) {
    if (ev == NS_BNRY_EV_CONNECTED) g_link->accepted = b;
    if (ev == NS_BNRY_EV_DATA) g_link->frames++;
    return 0;
}

bool connect_link(Link &l) {
    char tmpl[] = "/tmp/bench-bnry-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    l.dir = tmpl;
    l.path = l.dir + "/b.us";
    ns_param_poll_interval = 1;
    ns_bnry_init();
    g_link = &l;
    if (!ns_bnry_unix_listen(l.path.c_str(), on_event, nullptr)) return false;
    l.fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, l.path.c_str(), sizeof a.sun_path - 1);
    if (connect(l.fd, (sockaddr *)&a, sizeof a) < 0) return false;
    // connect can succeed before the library has accepted, which happens only while polling. The
    // bound turns a missing accept into a false result, not a hang.
    for (int i = 0; i < 1000 && !l.accepted; i++) ns_poll();
    return l.accepted != nullptr;
}

void close_link(Link &l) {
    // The fd is still -1 when connect_link failed early. rmdir removes only an empty directory, so
    // it comes last.
    if (l.fd >= 0) close(l.fd);
    ns_bnry_free();
    rmdir(l.dir.c_str());
    g_link = nullptr;
}

// The link, or the benchmark marked as skipped (false).
bool open_link(Link &l, benchmark::State &state) {
    // A failed link is closed here, so callers just return.
    if (connect_link(l)) return true;
    state.SkipWithError("no link");
    close_link(l);
    return false;
}

std::string frame(size_t n) {
    std::string f = "BNRY";
    // The length goes out high byte first and counts only the payload: 4096 becomes 00 00 10 00.
    f.push_back((char)(n >> 24));
    f.push_back((char)(n >> 16));
    f.push_back((char)(n >> 8));
    f.push_back((char)n);
    f.append(n, 'x');
    return f;
}

void BM_ReceiveFrames(benchmark::State &state) {
    Link l;
    if (!open_link(l, state)) return;
    size_t size = (size_t)state.range(0);
    std::string batch;
    for (int i = 0; i < kBatch; i++) batch += frame(size);
    for (auto _ : state) {
        // The counter runs on across iterations, so the goal is relative to its current value.
        uint64_t want = l.frames + kBatch;
        size_t off = 0;
        // Writing the last byte is not enough: the iteration ends once all 64 frames have been
        // delivered.
        while (off < batch.size() || l.frames < want) {
            if (off < batch.size()) {
                // A blocking send could wait forever on a full socket buffer, since the reader
                // runs in this same thread.
                ssize_t n = send(l.fd, batch.data() + off, batch.size() - off, MSG_DONTWAIT);
                if (n > 0) off += (size_t)n;
                else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            }
            ns_poll();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * (int64_t)batch.size());
    close_link(l);
}
BENCHMARK(BM_ReceiveFrames)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20);

void BM_SendFrames(benchmark::State &state) {
    Link l;
    if (!open_link(l, state)) return;
    size_t size = (size_t)state.range(0);
    std::string payload(size, 'y');
    std::string buf(1 << 16, '\0');
    // Raw bytes on the wire, with 8 of header per frame: 64-byte payloads give (64 + 8) * 64 =
    // 4608.
    size_t total = (size + 8) * kBatch;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++) ns_bnry_send(l.accepted, payload.data(), (ptrdiff_t)size);
        size_t got = 0;
        while (got < total) {
            ssize_t n = recv(l.fd, &buf[0], buf.size(), MSG_DONTWAIT);
            if (n > 0) got += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            else ns_poll();  // lets the library flush what the socket did not take
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * (int64_t)total);
    close_link(l);
}
BENCHMARK(BM_SendFrames)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
