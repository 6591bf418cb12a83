// Serial ports of the network core: a terminal device in raw mode with its speed, parity, stop
// bits, flow control and, where the device supports it, the kernel's RS-485 mode.
//
// The port is opened by the next maintenance pass after ns_serial_create. A "*" in the path
// tries the digits 0 to 9 in its place and keeps the first device that opens. Events:
// NS_EV_CREATED; NS_EV_CONNECTED when the port is open and set up; NS_EV_DATA with what arrives
// (or the record's parser); NS_EV_DISCONNECTED (int *: the code that closed it, 0 for a
// restart) when an open port is closed. A port that fails (a device that is missing, cannot be
// set up as asked, or went away) is closed, its settings as found at open put back, and opened
// again at every maintenance pass; a failure that repeats is logged once. Bytes are sent with
// ns_serial_send (ns_send); the record is ended with ns_close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ns.h"

// Speeds 110 to 921600 of the usual table; any other baud opens the port at 9600. parity: 0
// none, 1 odd, 2 even; stop_bits: 1 one, anything else two; flow: 0 none, 1 RTS/CTS, 2
// XON/XOFF; rs485: 1 switch RS-485 mode on, 2 off, anything else leave it. 8 data bits.
ns_connection *ns_serial_create(const char *path, uint32_t baud, uint8_t parity, uint8_t stop_bits, uint8_t flow,
                                uint8_t rs485, ns_callback cb, void *user);
// Closes the port (NS_EV_DISCONNECTED with 0) and opens it again at the next maintenance pass.
void ns_serial_restart(ns_connection *c);
void ns_serial_send(ns_connection *c, const void *data, ptrdiff_t len);  // ns_send
