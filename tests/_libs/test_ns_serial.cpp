// Serial ports of the network core over pseudo-terminal pairs: the test holds the master side
// and the port under test opens the slave device. Settings are checked with stty, which reads
// the device on its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "gwtree.h"
#include "ns.h"
#include "ns_events.h"
#include "ns_serial.h"
#include "rawsock.h"
#include "testfs.h"

namespace {

// One pseudo-terminal pair; the slave is closed at once, so only the port under test has it
// open. Closing the master makes the slave device go away. A pseudo-terminal keeps every
// setting it is given except parity and character size (always 8 bits without parity), so
// those two are checked in the port's log line of what it applied.
struct Pty {
    RawFd master;
    std::string slave;
    Pty() {
        int m = -1, s = -1;
        char name[256];
        if (openpty(&m, &s, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << strerror(errno);
            return;
        }
        master.reset(m);
        slave = name;
        close(s);
        fcntl(m, F_SETFL, fcntl(m, F_GETFL, 0) | O_NONBLOCK);
    }
    // Writes all of data, turning the loop while the terminal's buffer is full.
    bool write_all(const std::string &data) {
        size_t off = 0;
        for (int spins = 0; off < data.size() && spins < 1000; spins++) {
            ssize_t n = write(master.fd, data.data() + off, data.size() - off);
            if (n > 0) off += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            else ns_poll();
        }
        return off == data.size();
    }
    std::string read_all() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(master.fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
        return s;
    }
};

// stty's view of a device: the whole text and its words (without ";").
struct Stty {
    std::string text;
    std::set<std::string> words;
    explicit Stty(const std::string &device) {
        text = gw_run("stty -F '" + device + "' -a 2>&1");
        std::istringstream in(text);
        std::string w;
        while (in >> w) {
            if (!w.empty() && w.back() == ';') w.pop_back();
            words.insert(w);
        }
    }
    bool has(const std::string &w) const { return words.count(w) > 0; }
};

// Descriptors of this process open on path.
int open_count(const std::string &path) {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (struct dirent *e = readdir(d)) {
        char target[512];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t r = readlink(link.c_str(), target, sizeof target - 1);
        if (r > 0) {
            target[r] = 0;
            n += path == target;
        }
    }
    closedir(d);
    return n;
}

// Points the symbolic link at target, replacing what it named.
void repoint(const std::string &link, const std::string &target) {
    std::string tmp = link + ".new";
    unlink(tmp.c_str());
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0);
}

class Serial : public NsLoopTest {
  protected:
    NsRecorder rec;
    NsLogCapture log;

    ns_connection *open_port(const std::string &path, uint32_t baud, uint8_t parity = 0, uint8_t stop = 1,
                             uint8_t flow = 0, uint8_t rs485 = 0) {
        ns_connection *c = ns_serial_create(path.c_str(), baud, parity, stop, flow, rs485, ns_recorder_cb, &rec);
        EXPECT_NE(c, nullptr);
        return c;
    }
    bool connected() { return rec.count(NS_EV_CONNECTED) > 0; }
};

}  // namespace

TEST_F(Serial, BytesBothWaysInRawMode) {
    Pty pty;
    ns_connection *c = open_port(pty.slave, 19200, 1, 2, 1);
    EXPECT_EQ(rec.sequence(), (std::vector<int>{NS_EV_CREATED}));
    EXPECT_EQ(c->fd, -1);  // opened by the next maintenance pass
    ASSERT_TRUE(poll_until([&] { return connected(); }, 2000)) << log.text();
    EXPECT_EQ(c->state & NS_STATE_CONNECTED, NS_STATE_CONNECTED);
    EXPECT_EQ(log.count("open port: " + pty.slave + " 19200 O 2"), 1) << log.text();
    EXPECT_EQ(log.count(" SER | c_cflag=CBAUD|CSIZE|CSTOPB|CREAD|PARENB|PARODD|CLOCAL|CRTSCTS|"), 1) << log.text();
    EXPECT_EQ(log.count(" SER | c_iflag=0INPCK|"), 1) << log.text();
    EXPECT_EQ(log.count("c_oflag"), 0);
    EXPECT_EQ(log.count("c_lflag"), 0);

    Stty st(pty.slave);
    EXPECT_NE(st.text.find("speed 19200 baud"), std::string::npos) << st.text;
    for (const char *w : {"cs8", "cstopb", "cread", "clocal", "crtscts", "inpck", "-ixon", "-ixoff", "-icrnl", "-opost",
                          "-onlcr", "-isig", "-icanon", "-echo", "-iexten"})
        EXPECT_TRUE(st.has(w)) << w << "\n" << st.text;
    EXPECT_NE(st.text.find("min = 0; time = 0;"), std::string::npos) << st.text;

    // Every byte value passes unchanged both ways.
    std::string all;
    for (int i = 0; i < 256; i++) all.push_back((char)i);
    all += all + "\r\n\x04\x03 end";
    ASSERT_TRUE(pty.write_all(all));
    ASSERT_TRUE(poll_until([&] { return rec.data.size() >= all.size(); }, 2000));
    EXPECT_EQ(rec.data, all);
    std::string back;
    ns_serial_send(c, all.data(), (ptrdiff_t)all.size());
    ASSERT_TRUE(poll_until(
        [&] {
            back += pty.read_all();
            return back.size() >= all.size();
        },
        2000));
    EXPECT_EQ(back, all);

    // Closing the record puts back the settings the device had.
    ns_close(c);
    poll_for(30);
    EXPECT_EQ(rec.count_value(NS_EV_DISCONNECTED, 0), 1);
    EXPECT_EQ(log.count("restore system tty settings"), 1);
    Stty after(pty.slave);
    for (const char *w : {"icanon", "echo", "opost", "-parenb", "-crtscts"})
        EXPECT_TRUE(after.has(w)) << w << "\n" << after.text;
    EXPECT_EQ(open_count(pty.slave), 0);
}

TEST_F(Serial, SettingsTable) {
    struct Case {
        uint32_t baud;
        uint8_t parity, stop, flow, data_bits;
        const char *open_line;
        const char *cflags, *iflags;  // the log lines of the settings applied ("" none)
        std::vector<std::string> stty_words;
        const char *stty_text;
    } cases[] = {
        {14400,
         0,
         1,
         0,
         0,
         " 14400 N 1",
         "CBAUD|CSIZE|CREAD|CLOCAL|",
         "",
         {"-cstopb", "-crtscts", "-ixon", "-inpck"},
         "speed 9600 baud"},
        {460800,
         2,
         1,
         0,
         0,
         " 460800 E 1",
         "CBAUD|CBAUDEX|CSIZE|CREAD|PARENB|CLOCAL|",
         "INPCK|",
         {"inpck"},
         "speed 460800 baud"},
        {110, 0, 0, 0, 7, " 110 N 0", "CBAUD|CSIZE|CSTOPB|CREAD|CLOCAL|", "", {"cstopb"}, "speed 110 baud"},
        {115200,
         5,
         1,
         2,
         6,
         " 115200 N 1",
         "CBAUD|CBAUDEX|CSIZE|CREAD|CLOCAL|",
         "IXON|IXANY|IXOFF|",
         {"ixon", "ixoff", "ixany", "-crtscts"},
         "start = ^Q; stop = ^S;"},
        {57600, 0, 1, 0, 5, " 57600 N 1", "CBAUD|CBAUDEX|CREAD|CLOCAL|", "", {"-ixon"}, "speed 57600 baud"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.open_line);
        Pty pty;
        rec.events.clear();
        log.clear();
        ns_connection *c = open_port(pty.slave, k.baud, k.parity, k.stop, k.flow);
        ((ns_serial_address *)c->address)->data_bits = k.data_bits;
        ASSERT_TRUE(poll_until([&] { return connected(); }, 2000)) << log.text();
        EXPECT_EQ(log.count("open port: " + pty.slave + k.open_line), 1) << log.text();
        EXPECT_EQ(log.count(std::string(" SER | c_cflag=") + k.cflags), 1) << log.text();
        EXPECT_EQ(log.count(std::string(" SER | c_iflag=0") + k.iflags), *k.iflags ? 1 : 0) << log.text();
        Stty st(pty.slave);
        EXPECT_NE(st.text.find(k.stty_text), std::string::npos) << st.text;
        for (const auto &w : k.stty_words) EXPECT_TRUE(st.has(w)) << w << "\n" << st.text;
        ns_close(c);
        poll_for(20);
    }
}

TEST_F(Serial, RestartClosesRestoresAndReopens) {
    Pty pty;
    RawFd probe(open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_TRUE(probe);
    ns_connection *c = open_port(pty.slave, 9600);
    ASSERT_TRUE(poll_until([&] { return connected(); }, 2000));
    EXPECT_EQ(log.count(" SER | c_cflag=CBAUD|CSIZE|CREAD|CLOCAL|"), 1) << log.text();

    // When the new open starts, the device holds its settings from before the first open.
    bool restored_before_reopen = false;
    log.on = [&](const std::string &line) {
        if (line.find("create socket") == std::string::npos) return;
        termios t;
        restored_before_reopen = tcgetattr(probe.fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    };
    rec.events.clear();
    ns_serial_restart(c);
    ASSERT_TRUE(poll_until([&] { return connected(); }, 2000));
    log.on = nullptr;
    EXPECT_EQ(rec.sequence(), (std::vector<int>{NS_EV_DISCONNECTED, NS_EV_CONNECTED}));
    EXPECT_EQ(rec.values(NS_EV_DISCONNECTED), (std::vector<int64_t>{0}));
    EXPECT_TRUE(restored_before_reopen);
    termios t;
    ASSERT_EQ(tcgetattr(probe.fd, &t), 0);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);    // and ours again after it
    EXPECT_EQ(open_count(pty.slave), 2);  // the probe and the port

    ASSERT_TRUE(pty.write_all("after restart"));
    ASSERT_TRUE(poll_until([&] { return rec.data == "after restart"; }, 2000)) << rec.data;
}

TEST_F(Serial, DeviceThatGoesAwayAndComesBack) {
    TempDir dir;
    std::string link = dir.sub("ttyUSB");
    auto pty = std::make_unique<Pty>();
    repoint(link, pty->slave);
    ns_connection *c = open_port(link, 38400);
    ASSERT_TRUE(poll_until([&] { return connected(); }, 2000));

    // The device goes: the port is closed with the hang-up and retried at every pass, but the
    // failure is logged once. (The link goes too: another test may get the freed terminal.)
    log.clear();
    rec.events.clear();
    pty.reset();
    unlink(link.c_str());
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_DISCONNECTED) == 1; }, 2000)) << log.text();
    EXPECT_EQ(rec.values(NS_EV_DISCONNECTED), (std::vector<int64_t>{NS_ERROR_CONNECTION_CLOSED}));
    ASSERT_TRUE(poll_until([&] { return rec.count_value(NS_EV_ERROR, ENOENT) >= 15; }, 3000)) << log.text();
    EXPECT_EQ(c->fd, -1);
    EXPECT_EQ(log.count("ERROR: NS_ERROR_CONNECTION_CLOSED"), 1) << log.text();
    EXPECT_EQ(log.count("ERROR: No such file or directory"), 1) << log.text();
    EXPECT_EQ(log.count("open port: " + link + " 38400 N 1"), 1) << log.text();
    EXPECT_EQ(log.count("create socket"), 1) << log.text();
    EXPECT_EQ(rec.count(NS_EV_CONNECTED), 0);

    // Something that is not a terminal at the path: another failure, logged again once.
    unlink(link.c_str());
    write_file(link, "not a tty");
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_ERROR) > rec.count_value(NS_EV_ERROR, ENOENT) + 10; }, 3000))
        << log.text();
    EXPECT_EQ(log.count("open port:"), 2) << log.text();
    EXPECT_EQ(log.count("ERROR: No such file or directory"), 1);
    int other_errors = 0;
    for (const auto &l : log.lines)
        other_errors += l.find("ERROR:") != std::string::npos && l.find("No such file") == std::string::npos &&
            l.find("CONNECTION_CLOSED") == std::string::npos;
    EXPECT_EQ(other_errors, 1) << log.text();
    EXPECT_EQ(open_count(link), 0);

    // The device comes back (a new terminal behind the same path).
    unlink(link.c_str());
    pty = std::make_unique<Pty>();
    repoint(link, pty->slave);
    ASSERT_TRUE(poll_until([&] { return connected(); }, 2000)) << log.text();
    EXPECT_EQ(log.count("open port:"), 3) << log.text();
    ASSERT_TRUE(pty->write_all("back"));
    ASSERT_TRUE(poll_until([&] { return rec.data == "back"; }, 2000));
    ns_serial_send(c, "ok", 2);
    std::string got;
    ASSERT_TRUE(poll_until(
        [&] {
            got += pty->read_all();
            return got == "ok";
        },
        2000));
}

TEST_F(Serial, NumberedDevicePath) {
    TempDir dir;
    Pty pty;
    ASSERT_EQ(symlink(pty.slave.c_str(), dir.sub("ttyS3").c_str()), 0);
    ASSERT_EQ(symlink(pty.slave.c_str(), dir.sub("ttyS5").c_str()), 0);
    std::string pattern = dir.sub("ttyS*");
    open_port(pattern, 4800);
    ASSERT_TRUE(poll_until([&] { return connected(); }, 2000)) << log.text();
    for (int i = 0; i <= 3; i++)
        EXPECT_EQ(log.count("open port: " + dir.sub("ttyS" + std::to_string(i)) + " 4800 N 1"), 1) << i;
    EXPECT_EQ(log.count("open port: " + dir.sub("ttyS5")), 0);
    EXPECT_EQ(log.count("error: No such file or directory, try next " + pattern), 3) << log.text();
    EXPECT_EQ(open_count(pty.slave), 1);

    // None of the ten exists: the last error is reported, and the round is logged once.
    rec.events.clear();
    log.clear();
    std::string none = dir.sub("ttyX*");
    open_port(none, 4800);
    ASSERT_TRUE(poll_until([&] { return rec.count_value(NS_EV_ERROR, ENOENT) >= 5; }, 3000));
    EXPECT_EQ(log.count("open port: " + dir.sub("ttyX")), 10) << log.text();
    EXPECT_EQ(log.count("open port: " + dir.sub("ttyX9")), 1);
    EXPECT_EQ(log.count("try next " + none), 9);
    EXPECT_EQ(log.count("ERROR: No such file or directory"), 1);
}

TEST_F(Serial, Rs485OnADeviceWithoutIt) {
    // A pseudo-terminal has no RS-485 mode: asking to switch it on or off is a failure of the
    // port, reported, retried and logged once; leaving it alone opens the port.
    for (uint8_t mode : {1, 2}) {
        SCOPED_TRACE((int)mode);
        Pty pty;
        rec.events.clear();
        log.clear();
        ns_connection *c = open_port(pty.slave, 9600, 0, 1, 0, mode);
        ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_ERROR) >= 10; }, 3000)) << log.text();
        std::vector<int64_t> codes = rec.values(NS_EV_ERROR);
        EXPECT_NE(codes[0], 0);
        for (int64_t code : codes) EXPECT_EQ(code, codes[0]);
        EXPECT_EQ(rec.count(NS_EV_CONNECTED), 0);
        EXPECT_EQ(log.count("ERROR: "), 1) << log.text();
        EXPECT_EQ(log.count("open port:"), 1) << log.text();
        EXPECT_EQ(log.count("restore system tty settings"), 1) << log.text();
        // Between the attempts the device is not held open, and keeps its own settings.
        EXPECT_EQ(open_count(pty.slave), 0);
        EXPECT_EQ(c->fd, -1);
        EXPECT_TRUE(Stty(pty.slave).has("icanon"));
        ns_close(c);
    }
    Pty pty;
    rec.events.clear();
    open_port(pty.slave, 9600, 0, 1, 0, 3);
    EXPECT_TRUE(poll_until([&] { return connected(); }, 2000));
}

TEST_F(Serial, MissingPathAndClosedRecord) {
    ns_connection *c = open_port("", 9600);
    ASSERT_TRUE(poll_until([&] { return rec.count_value(NS_EV_ERROR, ENOENT) >= 3; }, 2000));
    EXPECT_EQ(log.count("ERROR: No such file or directory"), 1);
    ns_close(c);
    ns_serial_restart(c);  // nothing on a closed record
    poll_for(30);

    ns_connection *n = ns_serial_create(nullptr, 9600, 0, 1, 0, 0, ns_recorder_cb, &rec);
    ASSERT_NE(n, nullptr);
    rec.events.clear();
    ASSERT_TRUE(poll_until([&] { return rec.count(NS_EV_ERROR) >= 2; }, 2000));
    EXPECT_EQ(rec.count(NS_EV_CONNECTED), 0);
}
