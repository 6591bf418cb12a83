#!/usr/bin/env bash
# Static files: requests per second with keep-alive for a 1 KB and a 100 KB file, measured with
# wrk against bench_static_server (ns_http_respond) and against nginx (one worker process,
# sendfile on) serving the same files on 127.0.0.1, in one run; then the server's memory (RSS).
# wrk and nginx are the Debian packages, installed when missing and running as root.
#
#   bench/bench_static.sh [build-dir] [seconds] [connections] [threads] [memcache bytes] [rounds]
#   defaults: build/release 5 64 2 0 3
#
# Each round measures this server and then nginx for each file; the figures are the medians over
# the rounds, so that a changing load on the machine weighs on both alike.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
secs="${2:-5}"
conns="${3:-64}"
threads="${4:-2}"
memcache="${5:-0}"
rounds="${6:-3}"
server="$build/bench/bench_static_server"

# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "bench_static_server" "$server"
bench_need wrk:wrk nginx:nginx

work="$(mktemp -d /tmp/bench_static.XXXXXX)"
chmod 755 "$work"
mkdir -p "$work/html"
head -c 1024 /dev/urandom > "$work/html/1k.bin"
head -c 102400 /dev/urandom > "$work/html/100k.bin"
chmod 644 "$work/html/"*

# ---- this server
port="$(free_port)"
"${pin_server[@]}" "$server" "$port" "$work/html" "$memcache" > "$work/server.log" 2>&1 &
spid=$!
pids+=("$spid")
wait_port "$port"
check="$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$port/100k.bin" 2>/dev/null || echo "no curl")"

# ---- nginx, one worker, sendfile on
nport="$(free_port)"
nginx_static "$nport" "$work/html"

# ---- the rounds
wrk_rounds "$rounds" 0 "$port" "" "$nport" 1k.bin 100k.bin
ours_1k="$(median < "$work/ours.1k.bin")"
ours_100k="$(median < "$work/ours.100k.bin")"
nginx_1k="$(median < "$work/nginx.1k.bin")"
nginx_100k="$(median < "$work/nginx.100k.bin")"
ours_rss="$(rss_kb "$spid")"
ours_hwm="$(hwm_kb "$spid")"
worker="$(nginx_worker)"
nginx_rss="$( [ -n "$worker" ] && rss_kb "$worker" || echo "?")"

echo "wrk -t$threads -c$conns -d${secs}s, keep-alive, median of $rounds rounds; memcache $memcache bytes; cores $cores${pin_server[*]:+, servers on core 1}"
echo "check of 100k.bin on this server (status, bytes): $check"
printf "%-10s %14s %14s %8s\n" "file" "this server" "nginx" "ratio"
printf "%-10s %14s %14s %8s\n" "1 KB" "$ours_1k" "$nginx_1k" "$(ratio "$ours_1k" "$nginx_1k")"
printf "%-10s %14s %14s %8s\n" "100 KB" "$ours_100k" "$nginx_100k" "$(ratio "$ours_100k" "$nginx_100k")"
echo "rounds, 1 KB:   this server $(paste -sd' ' "$work/ours.1k.bin"); nginx $(paste -sd' ' "$work/nginx.1k.bin")"
echo "rounds, 100 KB: this server $(paste -sd' ' "$work/ours.100k.bin"); nginx $(paste -sd' ' "$work/nginx.100k.bin")"
echo "RSS of this server after the runs: ${ours_rss} kB (peak ${ours_hwm} kB); nginx worker: ${nginx_rss} kB"
