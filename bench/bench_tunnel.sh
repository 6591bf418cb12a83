#!/usr/bin/env bash
# The cloud connection service's TCP tunnel beside socat relaying the same traffic, in one run:
# echo throughput, round-trip latency (and the p99 each relay adds) with 1 and 100 connections,
# and the resident memory with a target that does not read. bench_tunnel starts the service in
# a temporary gateway tree, socat, the targets and the clients itself; this script finds the
# programs and installs socat.
#
#   bench/bench_tunnel.sh [build-dir] [seconds per figure] [rounds]
#   defaults: build/release 1 5
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
secs="${2:-1}"
rounds="${3:-5}"

bench="$build/bench/bench_tunnel"
program="$build/connect"
# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "connect bench_tunnel" "$bench" "$program"
bench_need socat:socat

# The service resolves no name here (every address is 127.0.0.1); it still runs with the tests'
# loopback-only resolver file where a private mount namespace can be made.
resolver=""
if [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null; then
  resolver="$here/tests/support/private-resolver"
fi

echo "$(socat -V 2>/dev/null | sed -n 's/^socat version \([^ ]*\).*/socat \1/p'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
TUNNEL_BENCH_SECONDS="$secs" TUNNEL_BENCH_ROUNDS="$rounds" TUNNEL_BENCH_RESOLVER="$resolver" \
  SOCAT="$(command -v socat)" "$bench" "$(cd "$(dirname "$program")" && pwd)/connect"
