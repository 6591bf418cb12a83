#!/usr/bin/env bash
# The cloud connection service against a Node.js relay written with the "ws" package
# (bench/node/connect_relay.js) doing the same forwarding, in one run: "ping" and "status"
# round trips over the reversed link with 32 requests in flight, and the "log" fan-out to 100
# subscribers at 10,000 events/s. bench_connect starts both relays, the fake cloud server and
# the fake siblings itself; this script finds the programs and installs the npm package.
#
#   bench/bench_connect.sh [build-dir] [seconds per round] [rounds]
#   defaults: build/release 2 5
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
secs="${2:-2}"
rounds="${3:-5}"
bench="$build/bench/bench_connect"
program="$build/connect"
nodedir="$here/bench/node"

# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "connect bench_connect" "$bench" "$program"
bench_node_ws

echo "Node.js $(node --version), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
CONNECT_BENCH_SECONDS="$secs" CONNECT_BENCH_ROUNDS="$rounds" NODE="$(command -v node)" \
  "$bench" "$(cd "$(dirname "$program")" && pwd)/connect" "$nodedir/connect_relay.js"
