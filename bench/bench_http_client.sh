#!/usr/bin/env bash
# The HTTP client beside curl, against one nginx (one worker process, sendfile on) on 127.0.0.1,
# in one run:
#   - sequential keep-alive GETs of a 1 KB file over one connection: bench_http_client get vs
#     curl fetching the same URL in one process with URL globbing (one connection reused);
#   - the download of a 100 MB file: bench_http_client download vs curl -o.
# With TLS (openssl present) both again over HTTPS, against a certificate of a throw-away test
# CA that both clients verify (SSL_CERT_FILE). nginx and curl are the Debian packages, installed
# when missing and running as root.
#
#   [PIN=1] bench/bench_http_client.sh [build-dir] [requests] [rounds] [download dir] [tls: 0/1]
#   defaults: build/release 10000 7 /dev/shm 1
#
# Each round runs ours and then curl for each measurement; the figures are the medians over the
# rounds. Downloads land in the download dir (tmpfs by default, so that the disk does not weigh;
# our client also fsyncs the finished file, curl does not).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
requests="${2:-10000}"
rounds="${3:-7}"
dldir="${4:-/dev/shm}"
tls="${5:-1}"
client="$build/bench/bench_http_client"

# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "bench_http_client" "$client"
bench_need curl:curl nginx:nginx
if [ "$tls" = 1 ] && ! command -v openssl >/dev/null 2>&1; then tls=0; fi
# nginx and the clients on separate cores only when asked (PIN=1) and there are enough; on a
# machine that others share, pinning to fixed cores can weigh more than it helps.
if [ "${PIN:-0}" != 1 ]; then
  pin_server=()
  pin_client=()
elif [ "${#pin_client[@]}" -gt 0 ]; then
  pin_client=(taskset -c 2)
fi

work="$(mktemp -d /tmp/bench_http_client.XXXXXX)"
out="$(mktemp -d "$dldir/bench_http_client.XXXXXX")"
trap 'bench_cleanup; rm -rf "$out"' EXIT
chmod 755 "$work"
mkdir -p "$work/html"
head -c 1024 /dev/urandom > "$work/html/1k.bin"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$work/html/100m.bin"
chmod 644 "$work/html/"*

# A test CA and a server certificate for 127.0.0.1, made here.
ssl_conf=""
if [ "$tls" = 1 ]; then
  (
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench test CA" \
      -keyout ca.key -out ca.pem >/dev/null 2>&1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr >/dev/null 2>&1
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile ext.cnf -out server.pem >/dev/null 2>&1
  )
  sport="$(free_port)"
  ssl_conf="  server { listen 127.0.0.1:$sport ssl; root $work/html;
    ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key;
    ssl_protocols TLSv1.2 TLSv1.3; }"
fi

port="$(free_port)"
nginx_static "$port" "$work/html" "$ssl_conf"
[ "$tls" = 1 ] && wait_port "$sport"
export SSL_CERT_FILE="$work/ca.pem"
cacert=()
[ "$tls" = 1 ] && cacert=(--cacert "$work/ca.pem")

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

# Seconds for one run of a command (its output discarded); fails the script when it fails.
timed() {
  local t0 t1
  t0="$(now)"
  "$@" > "$work/cmd.out" 2> "$work/cmd.err" || { echo "failed: $*" >&2; cat "$work/cmd.err" >&2; exit 1; }
  t1="$(now)"
  elapsed "$t0" "$t1"
}

# Each prints the seconds of one run (process start and exit included, as for curl) and checks
# what the run did.
ours_get() {  # base url
  local flag=() t n conns bytes
  [[ "$1" == https* ]] && flag=(-k)
  t="$(timed "${pin_client[@]}" "$client" "${flag[@]}" get "$1/1k.bin" "$requests")"
  read -r _ n conns bytes < "$work/cmd.out"
  if [ "$n" != "$requests" ] || [ "$conns" != 1 ] || [ "$bytes" != $((requests * 1024)) ]; then
    echo "our client: $n requests, $conns connections, $bytes bytes" >&2
    exit 1
  fi
  echo "$t"
}
curl_get() {  # base url
  local t conns
  t="$(timed "${pin_client[@]}" curl -sf "${cacert[@]}" "$1/1k.bin?[1-$requests]" -w '%{num_connects}\n' -o /dev/null)"
  conns="$(awk '{ s += $1 } END { print s }' "$work/cmd.out")"
  [ "$conns" = 1 ] || { echo "curl opened $conns connections" >&2; exit 1; }
  echo "$t"
}
ours_download() {  # base url
  local flag=() t
  [[ "$1" == https* ]] && flag=(-k)
  rm -f "$out/ours.bin"
  t="$(timed "${pin_client[@]}" "$client" "${flag[@]}" download "$1/100m.bin" "$out/ours.bin")"
  cmp -s "$out/ours.bin" "$work/html/100m.bin" || { echo "our download differs" >&2; exit 1; }
  echo "$t"
}
curl_download() {  # base url
  local t
  rm -f "$out/curl.bin"
  t="$(timed "${pin_client[@]}" curl -sf "${cacert[@]}" -o "$out/curl.bin" "$1/100m.bin")"
  cmp -s "$out/curl.bin" "$work/html/100m.bin" || { echo "curl's download differs" >&2; exit 1; }
  echo "$t"
}

schemes=("http://127.0.0.1:$port")
[ "$tls" = 1 ] && schemes+=("https://127.0.0.1:$sport")
for base in "${schemes[@]}"; do
  tag="${base%%:*}"
  for f in get_ours get_curl dl_ours dl_curl; do : > "$work/$tag.$f"; done
  for _ in $(seq 1 "$rounds"); do
    ours_get "$base" >> "$work/$tag.get_ours"
    curl_get "$base" >> "$work/$tag.get_curl"
    ours_download "$base" >> "$work/$tag.dl_ours"
    curl_download "$base" >> "$work/$tag.dl_curl"
  done
done

echo "nginx: one worker, sendfile on; median of $rounds rounds; cores $cores${pin_server[*]:+, nginx on core 1, clients on core 2}"
echo "downloads into $dldir"
printf "%-34s %12s %12s %14s\n" "measurement" "ours" "curl" "ours vs curl"
for base in "${schemes[@]}"; do
  tag="${base%%:*}"
  go="$(median %.6f < "$work/$tag.get_ours")"
  gc="$(median %.6f < "$work/$tag.get_curl")"
  do_="$(median %.6f < "$work/$tag.dl_ours")"
  dc="$(median %.6f < "$work/$tag.dl_curl")"
  rps_o="$(awk -v s="$go" -v n="$requests" 'BEGIN { printf "%.0f", n / s }')"
  rps_c="$(awk -v s="$gc" -v n="$requests" 'BEGIN { printf "%.0f", n / s }')"
  mbs_o="$(awk -v s="$do_" 'BEGIN { printf "%.0f", 100 / s }')"
  mbs_c="$(awk -v s="$dc" 'BEGIN { printf "%.0f", 100 / s }')"
  printf "%-34s %12s %12s %13sx\n" "$tag: $requests GETs of 1 KB, req/s" "$rps_o" "$rps_c" "$(ratio "$rps_o" "$rps_c")"
  printf "%-34s %12s %12s %13sx\n" "$tag: 100 MB download, MB/s" "$mbs_o" "$mbs_c" "$(ratio "$mbs_o" "$mbs_c")"
  echo "  rounds (s): GETs ours $(paste -sd' ' "$work/$tag.get_ours"); curl $(paste -sd' ' "$work/$tag.get_curl")"
  echo "  rounds (s): download ours $(paste -sd' ' "$work/$tag.dl_ours"); curl $(paste -sd' ' "$work/$tag.dl_curl")"
done
