#!/usr/bin/env bash
# JSON-RPC round trips per second of a small method, the library against a Node.js server written
# with the "ws" package, in one run: bench_rpc starts the library's BNRY, WebSocket and forwarding
# servers itself; this script starts the Node.js server (bench/node/rpc_server.js, pinned to the
# same core as the library's servers when there are at least 6 cores) and hands its port to
# bench_rpc, which drives both with the same WebSocket loads. Prints the table and the ratios.
#
#   bench/bench_rpc.sh [build-dir] [seconds per run]
#   defaults: build/release 2
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
secs="${2:-2}"
bench="$build/bench/bench_rpc"
nodedir="$here/bench/node"

# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "bench_rpc" "$bench"
bench_node_ws

pin=()
if [ "$(nproc)" -ge 6 ] && command -v taskset >/dev/null 2>&1; then pin=(taskset -c 1); fi

work="$(mktemp -d /tmp/bench_rpc.XXXXXX)"
out="$work/out.json"
port="$(free_port)"
"${pin[@]}" node "$nodedir/rpc_server.js" "$port" > /dev/null 2>&1 &
nodepid=$!
pids+=("$nodepid")
wait_port "$port" 10

echo "library servers: $bench; Node.js $(node --version) ws server on 127.0.0.1:$port (pid $nodepid)"
RPC_BENCH_SECONDS="$secs" RPC_BENCH_NODE_PORT="$port" RPC_BENCH_NODE_PID="$nodepid" \
  "$bench" --benchmark_out="$out" --benchmark_out_format=json

node - "$out" <<'JS'
const runs = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8')).benchmarks;
const by = {};
for (const r of runs) by[r.name.replace(/\/iterations:.*$/, '')] = r;
console.log('\nWebSocket, library vs Node.js ws (same loads, same run):');
console.log('load                      lib rt/s   node rt/s  ratio   lib rt/cpu-s  node rt/cpu-s  ratio/core');
for (const name of Object.keys(by)) {
  if (!name.startsWith('ws/lib/')) continue;
  const load = name.slice('ws/lib/'.length);
  const lib = by[name], node = by['ws/node/' + load];
  if (!node) continue;
  const f = (x) => (x === undefined ? '-' : (x / 1000).toFixed(1) + 'k');
  const ratio = (a, b) => (a && b ? (a / b).toFixed(2) : '-');
  console.log(load.padEnd(24), f(lib.rt_per_s).padStart(10), f(node.rt_per_s).padStart(11),
              ratio(lib.rt_per_s, node.rt_per_s).padStart(6),
              f(lib.rt_per_srv_cpu_s).padStart(14), f(node.rt_per_srv_cpu_s).padStart(14),
              ratio(lib.rt_per_srv_cpu_s, node.rt_per_srv_cpu_s).padStart(11));
}
console.log('\nForwarding through one middle peer (BNRY client -> middle -> far BNRY), middle CPU per round trip:');
for (const name of Object.keys(by)) {
  if (!name.startsWith('forward_bnry/')) continue;
  const load = name.replace(/^forward_bnry\/lib_middle\//, '');
  const direct = by['bnry_unix/lib/' + load], fw = by[name];
  console.log(load.padEnd(24), 'direct', direct.srv_cpu_us_per_rt.toFixed(2), 'us,', 'middle',
              fw.srv_cpu_us_per_rt.toFixed(2), 'us,', 'rt/s', (fw.rt_per_s / 1000).toFixed(1) + 'k');
}
JS
