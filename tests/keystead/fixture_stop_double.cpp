// A stand-in for a service program in the demo runner's tests. It makes the file named by its
// own name + ".us" in the working directory (where a service makes its unix socket, e.g.
// "connect.us") and then, chosen by STOP_DOUBLE:
// - "deaf" (the default): ignores SIGINT and SIGTERM and waits until it is killed;
// - "count": counts SIGINTs; one second after the first it exits with the count less one,
//   so 0 when the stop request came exactly once.
// It ends by itself after two minutes at most.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

static volatile sig_atomic_t sigints = 0;
static void count(int) { sigints = sigints + 1; }

int main(int, char **argv) {
    const char *mode = getenv("STOP_DOUBLE");
    bool counting = mode && !strcmp(mode, "count");
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = counting ? count : SIG_IGN;
    sigaction(SIGINT, &sa, nullptr);
    if (!counting) sigaction(SIGTERM, &sa, nullptr);
    alarm(120);
    std::string self = argv[0];
    size_t slash = self.rfind('/');
    std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
    int fd = open((name + ".us").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    while (!sigints) pause();
    for (unsigned left = 1; left;) left = sleep(left);  // a second may come meanwhile
    return sigints - 1;
}
