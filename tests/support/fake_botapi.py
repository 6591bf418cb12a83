#!/usr/bin/env python3
"""A fake Bot API for the messenger channel tests: HTTPS on 127.0.0.1, HTTP/1.1 keep-alive,
Content-Length framing.

usage: fake_botapi.py DIR CERT KEY
Writes the port to DIR/port once listening. Every request is appended to DIR/calls.jsonl as
{"t": ms (monotonic) when it was read, "start": ms when the call began as far as seen here (the
accept of its connection for a connection's first request, else its request line), "path": ...,
"body": ...}. getUpdates answers the oldest "*.json" file of DIR/updates/TOKEN/ (TOKEN: the
bot's, from the path), else of DIR/updates/ (then removes it), or an empty batch. Each
sendMessage takes the first line of DIR/faults (removing it): "400" (status 400 with a JSON
body), "silence" (no answer until the client gives up, at most 60 s), "close" (connection closed
mid-answer), "malformed" (a 200 that is not JSON), "400 TEXT" (status 400 with TEXT as its
body); no line: a 200 with a JSON body."""
import http.server
import json
import os
import ssl
import sys
import threading
import time

DIR, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()


def take_fault():
    path = os.path.join(DIR, "faults")
    with lock:
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return ""
        if not lines:
            return ""
        with open(path + ".tmp", "w") as f:
            f.write("".join(l + "\n" for l in lines[1:]))
        os.replace(path + ".tmp", path)
        return lines[0].strip()


def take_updates(token):
    with lock:
        for d in (os.path.join(DIR, "updates", token), os.path.join(DIR, "updates")):
            names = sorted(n for n in os.listdir(d) if n.endswith(".json")) if os.path.isdir(d) else []
            if names:
                p = os.path.join(d, names[0])
                with open(p, "rb") as f:
                    data = f.read()
                os.remove(p)
                return data
        return b'{"ok":true,"result":[]}'


def ms():
    return int(time.monotonic() * 1000)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        # The handshake runs here, on the connection's own thread, so that a slow one delays no
        # other connection's accept. A client that refuses it gets nothing more.
        self.started = self.request.accepted
        self.requests = 0
        try:
            self.request.do_handshake()
            self.shaken = True
        except OSError:
            self.shaken = False
        super().setup()

    def handle(self):
        if self.shaken:
            super().handle()

    def parse_request(self):
        # The first request of a connection began with its accept, a later one with its line.
        if self.requests:
            self.started = ms()
        self.requests += 1
        return super().parse_request()

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8", "replace")
        with lock:
            with open(os.path.join(DIR, "calls.jsonl"), "a") as f:
                f.write(json.dumps({"t": ms(), "start": self.started, "path": self.path, "body": body,
                                    "type": self.headers.get("Content-Type", "")}) + "\n")
        if self.path.endswith("/getUpdates"):
            self.answer(200, take_updates(self.path[len("/bot"):-len("/getUpdates")]))
            return
        fault = take_fault()
        if fault == "400":
            self.answer(400, b'{"ok":false,"error_code":400,"description":"Bad Request: chat not found"}')
        elif fault.startswith("400 "):
            self.answer(400, fault[4:].encode())
        elif fault == "silence":
            self.connection.settimeout(60)
            try:
                while self.connection.recv(1):
                    pass
            except OSError:
                pass
            self.close_connection = True
        elif fault == "close":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"ok":tr')
            self.wfile.flush()
            self.close_connection = True
        elif fault == "malformed":
            self.answer(200, b'{"ok":true,"result":')
        else:
            self.answer(200, b'{"ok":true,"result":{"message_id":1}}')


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = self.socket.accept()
        sock.accepted = ms()
        return sock, addr


def orphan_watch(parent):
    # A test that died without stopping the fake leaves it to init: then it goes too.
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=orphan_watch, args=(os.getppid(),), daemon=True).start()
srv = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(srv.server_address[1]))
os.replace(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
srv.serve_forever()
