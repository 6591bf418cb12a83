#!/usr/bin/env bash
# CPU of connect and keystead while one caller has 5k to 40k calls pending at once, relayed to a
# core that holds them, and the answer time of a call behind them (bench/bench_pending.cpp). Give
# the build directory of an older build as well to measure both in the same rounds.
#
#   bench/bench_pending.sh [build-dir] [old-build-dir] [rounds]
#   defaults: build/release, none, 3
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
old="${2:-}"
rounds="${3:-3}"
bench="$build/bench/bench_pending"

# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "connect keystead bench_pending" "$bench" "$build/connect" "$build/keystead"
dirs=("$(cd "$build" && pwd)")
if [ -n "$old" ]; then
  bench_built "connect keystead" "$old/connect" "$old/keystead"
  dirs=("$(cd "$old" && pwd)" "${dirs[@]}")
fi

echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
PENDING_BENCH_ROUNDS="$rounds" "$bench" "${dirs[@]}"
