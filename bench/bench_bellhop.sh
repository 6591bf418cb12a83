#!/usr/bin/env bash
# The messenger channel service under load against the fake Bot API of bench_bellhop (HTTPS on
# 127.0.0.1 with the tests' CA): "send" answers over the unix socket with 10 clients while one
# bot's queue fills to its limit and once it is full, the pacing of one bot's calls against the
# sending interval, and the delivery rate with a 1 ms interval. The service runs as a process
# in a temporary gateway tree, as root in a private mount namespace whose resolver file names
# only loopback (tests/support/private-resolver).
#
#   bench/bench_bellhop.sh [build-dir] [rounds] [sends per phase]
#   defaults: build/release 5 100000
#   BELLHOP_BENCH_LOG=1 also runs the "send" part with the service's log files on.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
rounds="${2:-5}"
sends="${3:-100000}"
bench="$build/bench/bench_bellhop"
program="$build/bellhop"

# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "bellhop bench_bellhop" "$bench" "$program"
wrapper=()
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
  wrapper=("$here/tests/support/private-resolver")
fi

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
BELLHOP_BENCH_ROUNDS="$rounds" BELLHOP_BENCH_SENDS="$sends" BELLHOP_BENCH_LOG=0 "$bench" "$program" "${wrapper[@]}"
if [ "${BELLHOP_BENCH_LOG:-0}" = 1 ]; then
  BELLHOP_BENCH_ROUNDS="$rounds" BELLHOP_BENCH_SENDS="$sends" BELLHOP_BENCH_ONLY=send BELLHOP_BENCH_LOG=1 \
    "$bench" "$program" "${wrapper[@]}"
fi
