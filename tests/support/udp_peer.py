#!/usr/bin/env python3
"""An independent UDP peer for the wire tests (Python's socket module only).

Commands, one per line on standard input; answers and events, one per line on standard output:
  open NAME [PORT [ADDR]]   bind a socket (ADDR default 127.0.0.1, PORT 0: any)  -> port NAME P
  send NAME PORT HEX [ADDR] send one datagram (HEX "-" for an empty one)         -> sent NAME N
  close NAME                close the socket                                      -> closed NAME
  quit                      end
Every datagram a socket receives:                        recv NAME ADDR PORT HEX ("-" when empty)
"""
import select
import socket
import sys

socks = {}


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def command(words):
    op = words[0]
    if op == "open":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        port = int(words[2]) if len(words) > 2 else 0
        addr = words[3] if len(words) > 3 else "127.0.0.1"
        s.bind((addr, port))
        socks[words[1]] = s
        out("port %s %d" % (words[1], s.getsockname()[1]))
    elif op == "send":
        data = b"" if words[3] == "-" else bytes.fromhex(words[3])
        addr = words[4] if len(words) > 4 else "127.0.0.1"
        n = socks[words[1]].sendto(data, (addr, int(words[2])))
        out("sent %s %d" % (words[1], n))
    elif op == "close":
        socks.pop(words[1]).close()
        out("closed %s" % words[1])
    elif op == "quit":
        sys.exit(0)


def main():
    while True:
        names = {s.fileno(): n for n, s in socks.items()}
        ready, _, _ = select.select([sys.stdin] + list(socks.values()), [], [])
        for r in ready:
            if r is sys.stdin:
                line = sys.stdin.readline()
                if not line:
                    return
                if line.split():
                    command(line.split())
            elif r.fileno() in names:
                try:
                    data, (addr, port) = r.recvfrom(65536)
                except OSError as e:  # an ICMP error of an earlier send
                    out("error %s %s" % (names[r.fileno()], e.errno))
                    continue
                out("recv %s %s %d %s" % (names[r.fileno()], addr, port, data.hex() or "-"))


main()
