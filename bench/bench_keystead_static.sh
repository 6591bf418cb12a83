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

# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "keystead" "$keystead"
bench_need wrk:wrk nginx:nginx curl:curl

work="$(mktemp -d /tmp/bench_keystead_static.XXXXXX)"
chmod 755 "$work"
keystead_tree "$work/gw" "$keystead"
files="$work/gw/keystead/html/services"
head -c 1024 /dev/urandom > "$files/1k.bin"
head -c 102400 /dev/urandom > "$files/100k.bin"
chmod 644 "$files/"*.bin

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
nginx_static "$nport" "$files"
nworker="$(nginx_worker)"

# CPU time of a process in microseconds (user + system).
cpu_us() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", ($14 + $15) * 1000000 / hz }' "/proc/$1/stat"; }

kcpu0="$(cpu_us "$kpid")"
ncpu0="$(cpu_us "$nworker")"
wrk_rounds "$rounds" 1 "$kport" "Cookie: passhash=$cookie" "$nport" 1k.bin 100k.bin
kcpu="$(( $(cpu_us "$kpid") - kcpu0 ))"
ncpu="$(( $(cpu_us "$nworker") - ncpu0 ))"
kreqs="$(wrk_requests "$kport")"
nreqs="$(wrk_requests "$nport")"

spread() { sort -g "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
line() {  # label file
  local k n
  k="$(median < "$work/ours.$2")"
  n="$(median < "$work/nginx.$2")"
  printf "%-8s %12s %15s %12s %15s %7s\n" "$1" "$k" "($(spread "$work/ours.$2"))" "$n" "($(spread "$work/nginx.$2"))" "$(ratio "$k" "$n")"
}
echo "wrk -t$threads -c$conns -d${secs}s keep-alive, $rounds rounds alternated; cores $cores${pin_server[*]:+, servers on core 1, wrk on 2-$((cores - 1))}; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-8s %12s %15s %12s %15s %7s\n" "file" "keystead" "(spread)" "nginx" "(spread)" "ratio"
line "1 KB" 1k.bin
line "100 KB" 100k.bin
echo "CPU per request over all rounds (both files): keystead $(awk -v c="$kcpu" -v n="$kreqs" 'BEGIN { printf "%.1f", c / n }') us, nginx $(awk -v c="$ncpu" -v n="$nreqs" 'BEGIN { printf "%.1f", c / n }') us"

# ---- system calls of 1 KB and 100 KB requests
if command -v strace >/dev/null 2>&1; then
  for file in 1k 100k; do
    syscalls_per_request "keystead: system calls per ${file%k} KB request" "$kpid" "$kport" "$file.bin" \
      "Cookie: passhash=$cookie"
    syscalls_per_request "nginx: system calls per ${file%k} KB request" "$nworker" "$nport" "$file.bin"
  done
fi
