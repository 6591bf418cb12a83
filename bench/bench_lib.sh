# Shared by the benchmark scripts that run a server of ours beside nginx: package installation,
# process clean-up, free ports, core pinning and the figures. Sourced; expects `set -euo pipefail`.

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

# Processes started by the script (their ids in pids) are stopped, and the work directory (work)
# removed, when the script ends.
pids=()
work=""
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$work" ] && rm -rf "$work"
}
trap bench_cleanup EXIT

# Installs the packages named (none: nothing), when running as root; else says what is missing
# and exits.
bench_install() {
  [ "$#" -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "$@" >/dev/null
  else
    echo "missing: $* (apt-get install $*)" >&2
    exit 1
  fi
}

# Waits until something listens on 127.0.0.1:port (5 s at the most).
wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}

free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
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
