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

if [ ! -x "$server" ]; then
  echo "no $server: build the benchmarks first (cmake --build $build --target bench_http_server)" >&2
  exit 1
fi
if ! command -v wrk >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk >/dev/null
  else
    echo "wrk is not installed (apt-get install wrk)" >&2
    exit 1
  fi
fi

port=$((20000 + RANDOM % 20000))
"$server" "$port" > /tmp/bench_http_server.$$.log 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f /tmp/bench_http_server.$$.log' EXIT

for _ in $(seq 1 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

echo "server: $server on 127.0.0.1:$port; wrk -t$threads -c$conns -d${secs}s"
wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/hello"
