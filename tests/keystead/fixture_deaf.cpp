// A program that will not stop: it ignores SIGINT and SIGTERM, makes the file named by its
// directory's name + ".us" in the working directory (where a service makes its unix socket,
// e.g. "connect.us"), and waits until it is killed, at most two minutes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main(int, char **argv) {
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    alarm(120);
    std::string self = argv[0];
    size_t slash = self.rfind('/');
    std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
    int fd = open((name + ".us").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    for (;;) pause();
}
