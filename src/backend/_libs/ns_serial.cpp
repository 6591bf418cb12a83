// Serial ports.
#include "ns_serial.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "ns_endpoint.h"

// True while the record is a serial one that still has its address and is not marked closed. Event
// callbacks may end the record or its port, so close_port and open_port ask again after a callback
// before touching either.
static bool is_port(const ns_connection *c) {
    return c && (c->kind & NS_KIND_SERIAL) && c->address && !(c->status & NS_STATUS_CLOSED);
}

static ns_serial_address *address_of(ns_connection *c) { return (ns_serial_address *)c->address; }

// termios takes B constants, not plain numbers. A speed missing from the table, such as 250000,
// gives B9600, while the "open port" log line still shows the number asked for.
static speed_t speed_of(uint32_t baud) {
    static const struct {
        uint32_t baud;
        speed_t speed;
    } speeds[] = {
        {110, B110},       {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
        {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto &s : speeds)
        if (s.baud == baud) return s.speed;
    return B9600;
}

static const char *parity_letter(uint8_t parity) { return parity == 1 ? "O" : parity == 2 ? "E" : "N"; }

// A mask may span several bits, and print_word prints its name when at least one of them is set:
// CS7 shows as CSIZE, while CS5, whose bits are all 0, shows nothing.
struct flag_name {
    tcflag_t mask;
    const char *name;
};

// One line of a flag word's set flags, each followed by "|"; nothing for a word of 0.
static void print_word(ns_connection *c, const char *prefix, tcflag_t word, const flag_name *names, size_t n) {
    if (!word) return;
    std::string line = prefix;
    for (size_t i = 0; i < n; i++)
        if (word & names[i].mask) (line += names[i].name) += '|';
    ns_attempt_log(c, "%s", line.c_str());
}

static void print_flags(ns_connection *c, const termios *t) {
    static const flag_name cflags[] = {
        {CBAUD, "CBAUD"},   {CBAUDEX, "CBAUDEX"}, {CSIZE, "CSIZE"},     {CSTOPB, "CSTOPB"},
        {CREAD, "CREAD"},   {PARENB, "PARENB"},   {PARODD, "PARODD"},   {HUPCL, "HUPCL"},
        {CLOCAL, "CLOCAL"}, {CIBAUD, "CIBAUD"},   {CRTSCTS, "CRTSCTS"},
    };
    static const flag_name iflags[] = {
        {IGNBRK, "IGNBRK"}, {BRKINT, "BRKINT"}, {IGNPAR, "IGNPAR"}, {PARMRK, "PARMRK"},   {INPCK, "INPCK"},
        {ISTRIP, "ISTRIP"}, {INLCR, "INLCR"},   {IGNCR, "IGNCR"},   {ICRNL, "ICRNL"},     {IUCLC, "IUCLC"},
        {IXON, "IXON"},     {IXANY, "IXANY"},   {IXOFF, "IXOFF"},   {IMAXBEL, "IMAXBEL"},
    };
    static const flag_name oflags[] = {
        {OPOST, "OPOST"},   {OLCUC, "OLCUC"}, {ONLCR, "ONLCR"}, {OCRNL, "OCRNL"}, {ONOCR, "ONOCR"},
        {ONLRET, "ONLRET"}, {OFILL, "OFILL"}, {OFDEL, "OFDEL"}, {NLDLY, "NLDLY"}, {CRDLY, "CRDLY"},
        {TABDLY, "TABDLY"}, {BSDLY, "BSDLY"}, {VTDLY, "VTDLY"}, {FFDLY, "FFDLY"},
    };
    static const flag_name lflags[] = {
        {ISIG, "ISIG"},       {ICANON, "ICANON"}, {XCASE, "XCASE"},   {ECHO, "ECHO"},     {ECHOE, "ECHOE"},
        {ECHOK, "ECHOK"},     {ECHONL, "ECHONL"}, {NOFLSH, "NOFLSH"}, {TOSTOP, "TOSTOP"}, {ECHOCTL, "ECHOCTL"},
        {ECHOPRT, "ECHOPRT"}, {ECHOKE, "ECHOKE"}, {FLUSHO, "FLUSHO"}, {PENDIN, "PENDIN"}, {IEXTEN, "IEXTEN"},
    };
#define NAMES(t) t, sizeof t / sizeof t[0]
    print_word(c, "c_cflag=", t->c_cflag, NAMES(cflags));
    print_word(c, "c_iflag=0", t->c_iflag, NAMES(iflags));
    print_word(c, "c_oflag=0", t->c_oflag, NAMES(oflags));
    print_word(c, "c_lflag=0", t->c_lflag, NAMES(lflags));
#undef NAMES
}

// set_up returns 0 for success, so a failure that left errno at 0 is reported as EIO.
static int error_number(void) { return errno ? errno : EIO; }

// Registers the open descriptor, saves its settings and applies the record's: 0 or an error
// number.
static int set_up(ns_connection *c) {
    ns_serial_address *a = address_of(c);
    int e = ns_endpoint_attach(c);
    if (e) return e;
    // Saved before anything is changed. Until saved_valid is set, ns_serial_restore does nothing,
    // so a failure up to here never writes back settings that were not read.
    if (tcgetattr(c->fd, &a->saved) != 0) return error_number();
    a->saved_valid = 1;
    // Raw mode: every flag and control character 0 except what the record asks for.
    termios t;
    memset(&t, 0, sizeof t);
    speed_t speed = speed_of(a->baud);
    // The speed lives in bits of c_cflag, so the flags below are added with |= to keep it.
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag |= CLOCAL | CREAD;
    // ns_serial_create leaves data_bits at 0, which ends up as CS8.
    t.c_cflag |= a->data_bits == 5 ? CS5 : a->data_bits == 6 ? CS6 : a->data_bits == 7 ? CS7 : CS8;
    if (a->stop_bits != 1) t.c_cflag |= CSTOPB;
    if (a->parity == 1) {
        t.c_cflag |= PARENB | PARODD;
        // INPCK turns on the check of received parity. With IGNPAR and PARMRK clear, a byte that
        // fails it is read as 0.
        t.c_iflag |= INPCK;
    } else if (a->parity == 2) {
        t.c_cflag |= PARENB;
        t.c_iflag |= INPCK;
    }
    if (a->flow == 1) {
        t.c_cflag |= CRTSCTS;
    } else if (a->flow == 2) {
        t.c_iflag |= IXON | IXOFF | IXANY;
        // A control character of 0 is a disabled one: flow control needs its two characters.
        t.c_cc[VSTART] = 0x11;
        t.c_cc[VSTOP] = 0x13;
    }
    // Input that arrived under the previous settings is discarded before the new ones apply.
    if (tcflush(c->fd, TCIFLUSH) != 0 || tcsetattr(c->fd, TCSANOW, &t) != 0) return error_number();
    print_flags(c, &t);
    if (a->rs485 == 1 || a->rs485 == 2) {
        serial_rs485 rs;
        memset(&rs, 0, sizeof rs);
        // The driver's current RS-485 settings are read first so that only the enable bit changes.
        // A device without this mode fails here, and the whole open fails with it; other rs485
        // values skip the step.
        if (ioctl(c->fd, TIOCGRS485, &rs) != 0) return error_number();
        if (a->rs485 == 1) rs.flags |= SER_RS485_ENABLED;
        else rs.flags &= ~(uint32_t)SER_RS485_ENABLED;
        if (ioctl(c->fd, TIOCSRS485, &rs) != 0) return error_number();
    }
    return 0;
}

static void drop_port(ns_connection *c) {
    // The settings go back while the descriptor is still open. Emptying both buffers then keeps
    // bytes of this connection out of the next one.
    ns_serial_restore(c);
    c->in.len = c->in.pos = c->out.len = c->out.pos = 0;
    ns_endpoint_drop(c);
}

// Closes an open port: NS_EV_DISCONNECTED with code when it was connected, then the settings
// found at open go back and the descriptor is closed.
static void close_port(ns_connection *c, int code) {
    if (c->fd < 0) return;
    bool was_connected = (c->state & NS_STATE_CONNECTED) != 0;
    // Cleared before the callback, so a close made from inside it raises no second
    // NS_EV_DISCONNECTED.
    c->state &= (uint8_t)~NS_STATE_CONNECTED;
    ns_attempt_log(c, "delete socket");
    if (was_connected) {
        ns_endpoint_call(c, NS_EV_DISCONNECTED, &code);
        if (!is_port(c) || c->fd < 0) return;
    }
    drop_port(c);
}

static void open_port(ns_connection *c) {
    ns_serial_address *a = address_of(c);
    // Cleared before any callback runs, so a restart requested from one stays pending for the next
    // maintenance pass.
    c->state &= (uint8_t)~NS_STATE_RECONNECT;
    if (c->fd >= 0) {
        close_port(c, 0);
        if (!is_port(c)) return;
    }
    ns_attempt_begin(c);
    ns_attempt_log(c, "create socket");
    if (!a->path || !a->path[0]) {
        ns_attempt_fail(c, ENOENT);
        return;
    }
    std::string path = a->path;
    // Only the first "*" is replaced: "/dev/ttyUSB*" starts as "/dev/ttyUSB0" and goes up to
    // "/dev/ttyUSB9".
    size_t star = path.find('*');
    if (star != std::string::npos) path[star] = '0';
    for (;;) {
        ns_attempt_log(c, "open port: %s %u %s %u", path.c_str(), a->baud, parity_letter(a->parity), a->stop_bits);
        // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the device from
        // becoming the controlling terminal of the process.
        c->fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL | O_CLOEXEC);
        if (c->fd >= 0) break;
        // Taken at once, since the logging below may change errno.
        int e = error_number();
        // Without a "*" the first failure is final, and testing that first keeps npos from being
        // used as an index. With one, the error reported is that of digit 9.
        if (star == std::string::npos || path[star] >= '9') {
            ns_attempt_fail(c, e);
            return;
        }
        ns_attempt_log(c, "error: %s, try next %s", strerror(e), a->path);
        path[star]++;
    }
    // A port that cannot be set up as asked is closed again and retried like a missing one.
    int e = set_up(c);
    if (e) {
        // The connected state is not set yet, so this failure raises no NS_EV_DISCONNECTED.
        drop_port(c);
        ns_attempt_fail(c, e);
        return;
    }
    ns_attempt_done(c);
    c->state |= NS_STATE_CONNECTED;
    c->connect_time = c->read_time = ns_clock();
    // Last step, because the callback may end the record.
    ns_endpoint_call(c, NS_EV_CONNECTED, nullptr);
}

// The path is copied, so the caller keeps its own. A NULL path is accepted here, but each attempt
// to open it fails with ENOENT. When no record can be made, the address and the copy are freed
// here.
ns_connection *ns_serial_create(const char *path, uint32_t baud, uint8_t parity, uint8_t stop_bits, uint8_t flow,
                                uint8_t rs485, ns_callback cb, void *user) {
    ns_serial_address *a = (ns_serial_address *)calloc(1, sizeof *a);
    if (!a) return nullptr;
    if (path && !(a->path = strdup(path))) {
        free(a);
        return nullptr;
    }
    a->baud = baud;
    a->parity = parity;
    a->stop_bits = stop_bits;
    a->flow = flow;
    a->rs485 = rs485;
    ns_connection *c = ns_endpoint_create(NS_TYPE_SERIAL, a, cb, user);
    if (!c) {
        free(a->path);
        free(a);
        return nullptr;
    }
    // The callback runs before the caller has received the pointer.
    ns_endpoint_call(c, NS_EV_CREATED, nullptr);
    return c;
}

// Only sets a flag, so several calls before the next maintenance pass cause one restart.
void ns_serial_restart(ns_connection *c) {
    if (is_port(c)) c->state |= NS_STATE_RECONNECT;
}

void ns_serial_send(ns_connection *c, const void *data, ptrdiff_t len) { ns_send(c, data, len); }

// May be called repeatedly: saved_valid is cleared after the first time. The address is cast
// unchecked, so c must be NULL or a serial record.
void ns_serial_restore(ns_connection *c) {
    ns_serial_address *a = c && c->address ? address_of(c) : nullptr;
    if (!a || c->fd < 0 || !a->saved_valid) return;
    ns_attempt_log(c, "restore system tty settings");
    tcsetattr(c->fd, TCSANOW, &a->saved);
    a->saved_valid = 0;
}

// Does not reopen: the closed descriptor makes ns_serial_maintain do that on its next pass.
void ns_serial_error(ns_connection *c, int code) { close_port(c, code); }

void ns_serial_maintain(ns_connection *c) {
    if (c->address && (c->fd < 0 || (c->state & NS_STATE_RECONNECT))) open_port(c);
}
