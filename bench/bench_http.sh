#!/usr/bin/env bash
# HTTP requests per second of a small keep-alive answer: starts bench_http_server on a loopback
# port and drives it with wrk (Debian package "wrk", installed when missing and running as root).
#
#   bench/bench_http.sh [build-dir] [seconds] [connections] [threads]
#   defaults: build/release 10 64 2
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
secs="${2:-10}"
conns="${3:-64}"
threads="${4:-2}"
server="$build/bench/bench_http_server"

# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "bench_http_server" "$server"
bench_need wrk:wrk

work="$(mktemp -d /tmp/bench_http.XXXXXX)"
port="$(free_port)"
"$server" "$port" > "$work/server.log" 2>&1 &
pids+=("$!")
wait_port "$port"

echo "server: $server on 127.0.0.1:$port; wrk -t$threads -c$conns -d${secs}s"
wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/hello"
