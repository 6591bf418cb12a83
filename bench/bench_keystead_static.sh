#!/usr/bin/env bash
# keystead serving static files beside nginx: requests per second with keep-alive for a 1 KB and
# a 100 KB file, wrk with the login cookie against the real keystead program in a temporary
# demo gateway tree (its "html" root with the "services" fallback, where the web interface's
# files live) and against nginx (one worker process, sendfile on) serving the same files from
# that directory, in one run, the two measured alternately. Then CPU time per request of each
# server (from /proc, over the rounds) and the system calls of one 100 KB request (strace -c
# over 200 requests, when strace is installed).
#
#   bench/bench_keystead_static.sh [build-dir] [seconds] [rounds] [connections] [threads]
#   defaults: build/release 5 3 50 2
#
# The servers run on core 1 and wrk on the cores from 2 up when the machine has 4 or more.
# The figures are the medians of the rounds, with the lowest and highest round beside them.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
secs="${2:-5}"
rounds="${3:-3}"
conns="${4:-50}"
threads="${5:-2}"
keystead="$build/keystead"

if [ ! -x "$keystead" ]; then
  echo "no $keystead: build keystead first (cmake --build $build --target keystead)" >&2
  exit 1
fi
# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_need wrk:wrk nginx:nginx curl:curl
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d /tmp/bench_keystead_static.XXXXXX)"
chmod 755 "$work"
keystead_tree "$work/gw" "$keystead"
files="$work/gw/keystead/html/services"
head -c 1024 /dev/urandom > "$files/1k.bin"
head -c 102400 /dev/urandom > "$files/100k.bin"
chmod 644 "$files/"*.bin
mkdir -p "$work/nginx"

# ---- keystead
keystead_start "$work/gw"
kport="$keystead_port"
kpid="$keystead_pid"
cookie="$(keystead_login "$kport" "$build")"
check="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -H "Cookie: passhash=$cookie" \
  "http://127.0.0.1:$kport/100k.bin" 2>/dev/null || echo "no answer")"
[ "$check" = "200 102400" ] || { echo "keystead did not serve 100k.bin: $check" >&2; exit 1; }

# ---- nginx, one worker, sendfile on, the same files
nport="$(free_port)"
nginx_conf <<EOF
  sendfile on;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$nport;
    root $files;
  }
EOF
"${pin_server[@]}" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" > "$work/nginx.log" 2>&1 &
npid=$!
pids+=("$npid")
wait_port "$nport"
nworker="$(pgrep -P "$npid" | head -n 1)"

# Requests per second of one wrk run: port path [header]; also adds the requests to $work/reqs.<port>.
rps() {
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
# CPU time of a process in microseconds (user + system).
cpu_us() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", ($14 + $15) * 1000000 / hz }' "/proc/$1/stat"; }

for f in k1 k100 n1 n100; do : > "$work/$f"; done
: > "$work/reqs.$kport"
: > "$work/reqs.$nport"
kcpu0="$(cpu_us "$kpid")"
ncpu0="$(cpu_us "$nworker")"
for i in $(seq 1 "$rounds"); do
  # Alternate which server goes first, so that a change of load weighs on both alike.
  if [ $((i % 2)) -eq 1 ]; then
    rps "$kport" 1k.bin "Cookie: passhash=$cookie" >> "$work/k1"
    rps "$nport" 1k.bin >> "$work/n1"
    rps "$kport" 100k.bin "Cookie: passhash=$cookie" >> "$work/k100"
    rps "$nport" 100k.bin >> "$work/n100"
  else
    rps "$nport" 1k.bin >> "$work/n1"
    rps "$kport" 1k.bin "Cookie: passhash=$cookie" >> "$work/k1"
    rps "$nport" 100k.bin >> "$work/n100"
    rps "$kport" 100k.bin "Cookie: passhash=$cookie" >> "$work/k100"
  fi
done
kcpu="$(( $(cpu_us "$kpid") - kcpu0 ))"
ncpu="$(( $(cpu_us "$nworker") - ncpu0 ))"
kreqs="$(awk '{ s += $1 } END { print s }' "$work/reqs.$kport")"
nreqs="$(awk '{ s += $1 } END { print s }' "$work/reqs.$nport")"

spread() { sort -g "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
line() {  # label keystead-file nginx-file
  local k n
  k="$(median < "$2")"
  n="$(median < "$3")"
  printf "%-8s %12s %15s %12s %15s %7s\n" "$1" "$k" "($(spread "$2"))" "$n" "($(spread "$3"))" "$(ratio "$k" "$n")"
}
echo "wrk -t$threads -c$conns -d${secs}s keep-alive, $rounds rounds alternated; cores $cores${pin_server[*]:+, servers on core 1, wrk on 2-$((cores - 1))}; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-8s %12s %15s %12s %15s %7s\n" "file" "keystead" "(spread)" "nginx" "(spread)" "ratio"
line "1 KB" "$work/k1" "$work/n1"
line "100 KB" "$work/k100" "$work/n100"
echo "CPU per request over all rounds (both files): keystead $(awk -v c="$kcpu" -v n="$kreqs" 'BEGIN { printf "%.1f", c / n }') us, nginx $(awk -v c="$ncpu" -v n="$nreqs" 'BEGIN { printf "%.1f", c / n }') us"

# ---- system calls of 1 KB and 100 KB requests
if command -v strace >/dev/null 2>&1; then
  for file in 1k 100k; do
  for side in keystead nginx; do
    if [ "$side" = keystead ]; then pid="$kpid" port="$kport" hdr=(-H "Cookie: passhash=$cookie")
    else pid="$nworker" port="$nport" hdr=(); fi
    strace -c -f -p "$pid" -o "$work/strace.$side" &
    spid=$!
    sleep 0.5
    "${pin_client[@]}" wrk -t1 -c1 -d2s "${hdr[@]}" "http://127.0.0.1:$port/$file.bin" > "$work/wrk.strace"
    n="$(awk '/ requests in / { print $1 }' "$work/wrk.strace")"
    kill -INT "$spid" 2>/dev/null || true
    wait "$spid" 2>/dev/null || true
    echo "$side: system calls per ${file%k} KB request ($n requests, one connection):"
    awk -v n="$n" '$NF ~ /^[a-z_0-9]+$/ && $(NF-1) ~ /^[0-9]+$/ && $NF != "total" {
      calls = ($4 ~ /^[0-9]+$/ && NF >= 5) ? $4 : $(NF-1); if (NF == 6) calls = $4; else calls = $4
      printf "  %-16s %6.2f%s\n", $NF, calls / n, (NF == 6 ? "  (" $5 / n " failing)" : "") }' "$work/strace.$side"
  done
  done
fi
