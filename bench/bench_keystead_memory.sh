#!/usr/bin/env bash
# Memory of the real keystead program beside nginx, in one run:
#  - idle: private memory (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup) of keystead
#    in a temporary demo gateway tree and of an nginx worker (one worker process) serving the
#    same "html" files, each measured after a start and one answered request (the login);
#  - per connection: keystead's RSS before and after N idle logged-in WebSocket connections (the
#    "passhash" cookie on the upgrade, one "get_time" call answered on each), the difference
#    divided by N; the same for nginx with N idle keep-alive connections after one request each.
# The WebSocket clients are a small Python program (independent of the library's framing).
#
#   bench/bench_keystead_memory.sh [build-dir] [connections] [rounds]
#   defaults: build/release 1000 3
# Every round starts both servers afresh (memory a round freed would be reused by the next).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
count="${2:-1000}"
rounds="${3:-3}"
keystead="$build/keystead"

# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "keystead" "$keystead"
bench_need nginx:nginx curl:curl python3:python3
# Room for the clients' sockets.
ulimit -n "$((count * 2 + 256))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/bench_keystead_memory.XXXXXX)"
chmod 755 "$work"
mkdir -p "$work/nginx"

private_kb() { awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s }' "/proc/$1/smaps_rollup"; }
dirty_kb() { awk '/^Private_Dirty:/ { print $2 }' "/proc/$1/smaps_rollup"; }

# Opens n connections to 127.0.0.1:port and holds them idle: WebSocket upgrades with the cookie
# and one RPC call each (ws mode), or one keep-alive GET each (http mode). Prints "ready" once
# every connection has its answer, then waits for a line on standard input.
cat > "$work/hold.py" <<'EOF'
import base64, os, socket, sys, select
mode, port, n, cookie, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
socks = []
def read_until(s, mark):
    data = b""
    while mark not in data:
        r = s.recv(65536)
        if not r:
            raise SystemExit("connection closed early")
        data += r
    return data
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    if mode == "ws":
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\nCookie: passhash=%s\r\n\r\n"
                   % (key, cookie)).encode())
        head = read_until(s, b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise SystemExit("no upgrade: %r" % head[:80])
        body = b'{"jsonrpc":"2.0","id":1,"method":"get_time"}'
        mask = os.urandom(4)
        masked = bytes(b ^ mask[j % 4] for j, b in enumerate(body))
        s.sendall(bytes([0x81, 0x80 | len(body)]) + mask + masked)
        got = read_until(s, b"result")
    else:
        s.sendall(("GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
        read_until(s, b"\r\n\r\n")
    socks.append(s)
print("ready", flush=True)
sys.stdin.readline()
for s in socks:
    s.close()
EOF

# RSS difference per connection (bytes) for one round: pid mode port cookie path.
per_conn() {
  local before after
  sleep 0.5
  before="$(rss_kb "$1")"
  coproc HOLD { python3 "$work/hold.py" "$2" "$3" "$count" "$4" "$5" 2>&1; }
  local line=""
  read -r line <&"${HOLD[0]}" || true
  if [ "$line" != "ready" ]; then
    echo "the clients failed: $line" >&2
    exit 1
  fi
  sleep 0.5
  after="$(rss_kb "$1")"
  echo >&"${HOLD[1]}"
  wait "$HOLD_PID" 2>/dev/null || true
  sleep 0.5
  awk -v a="$after" -v b="$before" -v n="$count" 'BEGIN { printf "%.0f\n", (a - b) * 1024 / n }'
}

stop_pid() {  # pid: stops a process this script started
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
keystead_tree "$work/gw" "$keystead"
nginx_conf <<EOF
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:@PORT@;
    root $work/gw/keystead/html/services;
  }
EOF
mv "$work/nginx/nginx.conf" "$work/nginx/nginx.conf.in"
for f in k n kp kd np nd; do : > "$work/$f"; done
for _ in $(seq 1 "$rounds"); do
  # keystead in its demo tree, logged in once
  keystead_start "$work/gw"
  kport="$keystead_port"
  kpid="$keystead_pid"
  cookie="$(keystead_login "$kport" "$build")"
  [ -n "$cookie" ] || { echo "no login cookie from keystead" >&2; exit 1; }
  sleep 1
  private_kb "$kpid" >> "$work/kp"
  dirty_kb "$kpid" >> "$work/kd"
  per_conn "$kpid" ws "$kport" "$cookie" "" >> "$work/k"
  stop_pid "$kpid"

  # an nginx worker on the same files, one request answered
  nport="$(free_port)"
  sed "s/@PORT@/$nport/" "$work/nginx/nginx.conf.in" > "$work/nginx/nginx.conf"
  nginx_start
  npid="$nginx_pid"
  wait_port "$nport"
  nworker="$(nginx_worker)"
  curl -s -o /dev/null "http://127.0.0.1:$nport/index.html"
  sleep 1
  private_kb "$nworker" >> "$work/np"
  dirty_kb "$nworker" >> "$work/nd"
  per_conn "$nworker" http "$nport" "-" index.html >> "$work/n"
  stop_pid "$npid"
done
k_priv="$(median %.0f < "$work/kp")"
k_dirty="$(median %.0f < "$work/kd")"
n_priv="$(median %.0f < "$work/np")"
n_dirty="$(median %.0f < "$work/nd")"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $count connections a round, $rounds rounds"
printf "%-44s %12s %12s %7s\n" "" "keystead" "nginx" "ratio"
printf "%-44s %12s %12s %7s\n" "idle private memory, kB (clean + dirty; median)" "$k_priv" "$n_priv" "$(ratio "$k_priv" "$n_priv")"
printf "%-44s %12s %12s %7s\n" "idle private dirty memory, kB" "$k_dirty" "$n_dirty" "$(ratio "$k_dirty" "$n_dirty")"
kmed="$(median %.0f < "$work/k")"
nmed="$(median %.0f < "$work/n")"
printf "%-44s %12s %12s %7s\n" "RSS per idle connection, bytes (median)" "$kmed" "$nmed" "$(ratio "$kmed" "$nmed")"
echo "rounds, per connection: keystead (WebSocket, logged in) $(paste -sd' ' "$work/k"); nginx (keep-alive) $(paste -sd' ' "$work/n")"
echo "rounds, idle private kB: keystead $(paste -sd' ' "$work/kp"); nginx $(paste -sd' ' "$work/np")"
