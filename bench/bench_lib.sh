# Shared by the benchmark scripts: package installation, process clean-up, free ports, core
# pinning, the figures, nginx and wrk beside a server of ours, and keystead in a demo tree.
# Sourced; expects `set -euo pipefail`.

# Installs the Debian packages of the commands that are missing ("command:package" pairs), when
# running as root; else names them and fails.
bench_need() {
  local need=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || [ -x "/usr/sbin/${pair%%:*}" ] || need+=("${pair#*:}")
  done
  [ "${#need[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${need[@]}" >/dev/null
  else
    echo "missing: ${need[*]} (apt-get install ${need[*]})" >&2
    exit 1
  fi
}

# Fails unless each program given is built, naming the cmake targets that build them ($build:
# the build directory).
bench_built() {  # "targets" program...
  local targets="$1" f
  shift
  for f in "$@"; do
    if [ ! -x "$f" ]; then
      echo "no $f: build first (cmake --build $build --target $targets)" >&2
      exit 1
    fi
  done
}

# Processes started by the script (their ids in pids) are stopped, and the work directory (work)
# removed, when the script ends.
pids=()
work=""
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$work" ]; then rm -rf "$work"; fi
}
trap bench_cleanup EXIT

# Waits until something listens on 127.0.0.1:port (seconds given, default 5, at the most).
wait_port() {  # port [seconds, default 20]
  for _ in $(seq 1 $((${2:-20} * 20))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}

# A port that was free a moment ago, outside the ephemeral range: a port of the range may be the
# local end of a client socket (or its TIME_WAIT) of an earlier round, which a server cannot bind.
# Below the range when it starts above 21000, else above it, else below it from 1024; a range that
# leaves no thousand ports on either side leaves no choice.
free_port() {
  local p low high first=20000 last
  read -r low high < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || { low=32768; high=60999; }
  if [ "$low" -gt 21000 ]; then
    last=$((low - 1))
  elif [ "$high" -le 64535 ]; then
    first=$((high + 1)) last=65535
  elif [ "$low" -gt 2024 ]; then
    first=1024 last=$((low - 1))
  else
    first=1024 last=65535
  fi
  for _ in $(seq 1 50); do
    p=$((first + (RANDOM * 32768 + RANDOM) % (last - first + 1)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port" >&2
  exit 1
}

# The servers on one core and the load client on the others when there are enough cores.
cores="$(nproc)"
pin_server=()
pin_client=()
if [ "$cores" -ge 4 ] && command -v taskset >/dev/null 2>&1; then
  pin_server=(taskset -c 1)
  pin_client=(taskset -c "2-$((cores - 1))")
fi

# The median of the numbers on standard input, one a line; an even count averages the middle two,
# printed with the format given (default "%.2f").
median() {
  sort -g | awk -v f="${1:-%.2f}" '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf f "\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# Writes $work/nginx/nginx.conf: one worker process, no access log, long keep-alive, temporary
# files under $work/nginx, and the lines given on standard input inside the http block.
nginx_conf() {
  {
    cat <<EOF
worker_processes 1;
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
EOF
    cat
    echo "}"
  } > "$work/nginx/nginx.conf"
}

# Starts nginx with $work/nginx/nginx.conf on the server core, its output in $work/nginx.log;
# leaves the process id in nginx_pid (and in pids).
nginx_pid=""
nginx_start() {
  "${pin_server[@]}" "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    > "$work/nginx.log" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
}

# nginx (one worker process, sendfile on) serving the files of root on 127.0.0.1:port, with the
# lines given (if any) after that server block; returns when the port listens.
nginx_static() {  # port root [more lines]
  mkdir -p "$work/nginx"
  nginx_conf <<EOF
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$1;
    root $2;
  }
${3:-}
EOF
  nginx_start
  wait_port "$1"
}

# The process id of the nginx worker (empty when there is none).
nginx_worker() { pgrep -P "$nginx_pid" | head -n 1 || true; }

# ---- wrk against a server of ours and nginx

# Requests per second of one keep-alive wrk run ($threads threads, $conns connections, $secs
# seconds) for port path [header]; adds the requests done to $work/reqs.<port>. Fails on any
# answer but 2xx.
wrk_rps() {  # port path [header]
  local extra=()
  [ -n "${3:-}" ] && extra=(-H "$3")
  "${pin_client[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" "${extra[@]}" "http://127.0.0.1:$1/$2" > "$work/wrk.out"
  if grep -q "Non-2xx" "$work/wrk.out"; then
    echo "non-2xx answers from port $1:" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  awk '/ requests in / { print $1 }' "$work/wrk.out" >> "$work/reqs.$1"
  awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out"
}

# The rounds side by side: in each, every file from our server and then from nginx; with
# alternate=1 nginx goes first in every second round, so that a change of load weighs on both
# alike. The figures of the rounds go to $work/ours.<file> and $work/nginx.<file>, a line each.
wrk_rounds() {  # rounds alternate port header nginx-port file...
  local rounds="$1" alternate="$2" port="$3" header="$4" nport="$5" i f
  shift 5
  for f in "$@"; do : > "$work/ours.$f"; : > "$work/nginx.$f"; done
  : > "$work/reqs.$port"
  : > "$work/reqs.$nport"
  for i in $(seq 1 "$rounds"); do
    for f in "$@"; do
      if [ "$alternate" = 1 ] && [ $((i % 2)) -eq 0 ]; then
        wrk_rps "$nport" "$f" >> "$work/nginx.$f"
        wrk_rps "$port" "$f" "$header" >> "$work/ours.$f"
      else
        wrk_rps "$port" "$f" "$header" >> "$work/ours.$f"
        wrk_rps "$nport" "$f" >> "$work/nginx.$f"
      fi
    done
  done
}

# The requests that wrk_rps counted for a port, summed.
wrk_requests() { awk '{ s += $1 } END { print s }' "$work/reqs.$1"; }

# The system calls a server process makes per request (strace -c over 2 s of wrk on one
# connection for port path [header]), a line each, under a heading with the label.
syscalls_per_request() {  # label pid port path [header]
  local extra=() spid n
  [ -n "${5:-}" ] && extra=(-H "$5")
  strace -c -f -p "$2" -o "$work/strace.out" &
  spid=$!
  sleep 0.5
  "${pin_client[@]}" wrk -t1 -c1 -d2s "${extra[@]}" "http://127.0.0.1:$3/$4" > "$work/wrk.strace"
  n="$(awk '/ requests in / { print $1 }' "$work/wrk.strace")"
  kill -INT "$spid" 2>/dev/null || true
  wait "$spid" 2>/dev/null || true
  echo "$1 ($n requests, one connection):"
  awk -v n="$n" '$NF ~ /^[a-z_0-9]+$/ && $(NF-1) ~ /^[0-9]+$/ && $NF != "total" {
    calls = ($4 ~ /^[0-9]+$/ && NF >= 5) ? $4 : $(NF-1); if (NF == 6) calls = $4; else calls = $4
    printf "  %-16s %6.2f%s\n", $NF, calls / n, (NF == 6 ? "  (" $5 / n " failing)" : "") }' "$work/strace.out"
}

# Makes sure of node and of the "ws" package in bench/node (npm installs it there when missing).
bench_node_ws() {
  if ! command -v node >/dev/null 2>&1; then
    echo "node is not installed (apt-get install nodejs npm)" >&2
    exit 1
  fi
  if [ ! -d "$here/bench/node/node_modules/ws" ]; then
    (cd "$here/bench/node" && npm install --no-audit --no-fund >/dev/null)
  fi
}

# ---- the real keystead in a temporary demo gateway tree

# Lays out a demo tree at dest for the keystead binary given (scripts/demo/make-tree), with the
# program's own logging defaults (no log file written per request); KEYSTEAD_LOG=1 keeps the
# demo's logging on. The port is chosen by keystead_start.
keystead_tree() {  # dest binary
  "$here/scripts/demo/make-tree" "$1" "$2" 1 > /dev/null
  [ "${KEYSTEAD_LOG:-0}" = 1 ] || sed -i '/^logger_/d' "$1/keystead/config.cfg"
}

# Starts keystead of the tree on a free port, on the server core, with name lookups kept on
# loopback; leaves the port in keystead_port and the process id in keystead_pid (and in pids).
keystead_pid=""
keystead_port=""
keystead_start() {  # tree
  keystead_port="$(free_port)"
  sed -i "s/^tcp_port=.*/tcp_port=$keystead_port/" "$1/keystead/config.cfg"
  (cd "$1" && exec "${pin_server[@]}" "$here/tests/support/private-resolver" ./keystead/keystead \
    > "$1/keystead.out" 2>&1) &
  keystead_pid=$!
  pids+=("$keystead_pid")
  wait_port "$keystead_port"
}

# Logs in as the login page does (it posts SHA-1 of "<mac>:<password>", the mac taken from the
# "mac" cookie) with the default password of the build, and prints the "passhash" cookie.
keystead_login() {  # port build
  local password mac hash
  password="$("$here/scripts/demo/default-password" "$2")"
  mac="$(curl -s -o /dev/null -D - "http://127.0.0.1:$1/" | sed -n 's/^Set-Cookie: mac=\([^;]*\);.*/\1/p' | tr -d '\r')"
  hash="$(printf '%s' "$mac:$password" | sha1sum | cut -d' ' -f1)"
  curl -s -o /dev/null -D - --data "password=$hash" "http://127.0.0.1:$1/" |
    sed -n 's/^Set-Cookie: passhash=\([^;]*\);.*/\1/p' | tr -d '\r' | head -n 1
}
