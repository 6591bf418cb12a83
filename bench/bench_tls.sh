#!/usr/bin/env bash
# HTTPS: TLS 1.3 full handshakes per second (a new connection for one request of a 1 KB file, then
# close) and keep-alive requests per second for the same file, against the real keystead (behind
# its login cookie, "ssl_enabled"=1) and against nginx (one worker process), both with the same
# RSA-2048 certificate, protocols and cipher list, on 127.0.0.1, in one run.
#
# Handshakes are driven by bench_tls_client (threads that each connect, handshake, fetch and
# close in a loop): keystead keeps a connection open after any answer, so "Connection: close"
# tools would measure keep-alive instead. Keep-alive requests are driven by h2load --h1.
# h2load (nghttp2-client) and nginx are the Debian packages, installed when missing and running as
# root.
#
#   bench/bench_tls.sh [build-dir] [seconds] [keep-alive requests] [connections] [threads] [rounds]
#   defaults: build/release 5 200000 64 4 3
#
# Each round measures keystead and then nginx; the figures are the medians over the rounds, so
# that a changing load on the machine weighs on both alike.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build/release}"
secs="${2:-5}"
ka_requests="${3:-200000}"
conns="${4:-64}"
threads="${5:-4}"
rounds="${6:-3}"
keystead="$build/keystead"
client="$build/bench/bench_tls_client"

# shellcheck source=bench/bench_lib.sh
. "$here/bench/bench_lib.sh"
bench_built "keystead bench_tls_client" "$keystead" "$client"
bench_need h2load:nghttp2-client nginx:nginx openssl:openssl

work="$(mktemp -d /tmp/bench_tls.XXXXXX)"
chmod 755 "$work"
mkdir -p "$work/tls" "$work/nginx/html"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" -days 30 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
chmod 644 "$work/tls/"*
head -c 1024 /dev/urandom > "$work/nginx/html/1k.bin"

wait_tls() {  # port: until a TLS handshake succeeds there
  for _ in $(seq 1 200); do
    if openssl s_client -connect "127.0.0.1:$1" -brief < /dev/null 2>&1 | grep -q "CONNECTION ESTABLISHED"; then
      return 0
    fi
    sleep 0.05
  done
  echo "no TLS on port $1" >&2
  exit 1
}

# The cipher list and protocols keystead uses by default, for nginx too.
ciphers="ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384"

# ---- keystead in a demo gateway tree, the file behind the login cookie
port="$(free_port)"
tree="$work/gateway"
"$here/scripts/demo/make-tree" "$tree" "$keystead" "$port"
cat > "$tree/keystead/config.cfg" <<EOF
listen_tcp_port=1
tcp_port=$port
allowed_ip=127.0.0.1
ssl_enabled=1
ssl_key_file=$work/tls/key.pem
ssl_cert_file=$work/tls/cert.pem
ssl_chain_file=$work/tls/no-chain.pem
ssl_ciphers=$ciphers
ssl_protocols=TLSv1.2,TLSv1.3
logger_enabled=0
EOF
cp "$work/nginx/html/1k.bin" "$tree/keystead/html/1k.bin"
password="$("$here/scripts/demo/default-password" "$build")"
mac="$(sed -n 's/^MAC=//p' "$tree/gateway/config.cfg" | head -n 1)"
cookie="passhash=$(printf '%s' "$mac:$password" | sha1sum | cut -d' ' -f1)"
(cd "$tree" && exec "${pin_server[@]}" ./keystead/keystead > "$work/keystead.log" 2>&1) &
kpid=$!
pids+=("$kpid")
wait_tls "$port"
check="$(curl -sk -o /dev/null -w '%{http_code} %{size_download}' -H "Cookie: $cookie" "https://127.0.0.1:$port/1k.bin" 2>/dev/null || echo "no curl")"
case "$check" in
  "200 1024") ;;
  *) echo "keystead did not serve 1k.bin behind the cookie: $check" >&2; cat "$work/keystead.log" >&2; exit 1 ;;
esac

# ---- nginx, one worker, same certificate, protocols and ciphers
nport="$(free_port)"
nginx_conf <<EOF
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $ciphers;
    root $work/nginx/html;
  }
EOF
nginx_start
wait_tls "$nport"

# h2load's requests per second; fails on any request that did not succeed. The protocol agreed
# goes to $work/protocol.
keepalive() {  # port
  local p="$1" n="$ka_requests"
  "${pin_client[@]}" h2load --h1 -n "$n" -c "$conns" -t "$threads" -H "Cookie: $cookie" \
    "https://127.0.0.1:$p/1k.bin" > "$work/h2load.out" 2>&1 || true
  if ! grep -q "requests: $n total, $n started, $n done, $n succeeded" "$work/h2load.out" ||
     ! grep -q "status codes: $n 2xx" "$work/h2load.out"; then
    echo "failed requests on port $p:" >&2
    cat "$work/h2load.out" >&2
    exit 1
  fi
  sed -n 's/^TLS Protocol: //p' "$work/h2load.out" > "$work/protocol"
  awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^req\/s/) { gsub(",", "", $i); print $i } }' \
    "$work/h2load.out"
}
# Full handshakes per second, each with one request.
handshakes() {  # port
  if ! "${pin_client[@]}" "$client" "$1" "$secs" "$threads" /1k.bin "Cookie: $cookie" > "$work/client.out" 2>&1; then
    echo "failed handshakes on port $1:" >&2
    cat "$work/client.out" >&2
    exit 1
  fi
  sed -n 's/^handshakes\/s: \([0-9.]*\).*/\1/p' "$work/client.out"
}

# ---- the rounds
for f in ours_hs nginx_hs ours_ka nginx_ka; do : > "$work/$f"; done
for _ in $(seq 1 "$rounds"); do
  handshakes "$port" >> "$work/ours_hs"
  handshakes "$nport" >> "$work/nginx_hs"
  keepalive "$port" >> "$work/ours_ka"
  ours_proto="$(cat "$work/protocol")"
  keepalive "$nport" >> "$work/nginx_ka"
  nginx_proto="$(cat "$work/protocol")"
done
ours_hs="$(median < "$work/ours_hs")"
nginx_hs="$(median < "$work/nginx_hs")"
ours_ka="$(median < "$work/ours_ka")"
nginx_ka="$(median < "$work/nginx_ka")"
kpid_real="$(pgrep -P "$kpid" | head -n 1 || true)"
ours_rss="$(rss_kb "${kpid_real:-$kpid}" 2>/dev/null || echo "?")"
worker="$(nginx_worker)"
nginx_rss="$( [ -n "$worker" ] && rss_kb "$worker" || echo "?")"

echo "handshakes: bench_tls_client, $threads threads, ${secs} s, TLS 1.3 only, one request per connection;" \
     "keep-alive: h2load --h1 -n$ka_requests -c$conns -t$threads; median of $rounds rounds;" \
     "cores $cores${pin_server[*]:+, servers on core 1}"
echo "keep-alive protocol: keystead $ours_proto, nginx $nginx_proto; RSA-2048 certificate"
printf "%-26s %12s %12s %8s\n" "1 KB file over HTTPS" "keystead" "nginx" "ratio"
printf "%-26s %12s %12s %8s\n" "full handshakes/s" "$ours_hs" "$nginx_hs" "$(ratio "$ours_hs" "$nginx_hs")"
printf "%-26s %12s %12s %8s\n" "keep-alive requests/s" "$ours_ka" "$nginx_ka" "$(ratio "$ours_ka" "$nginx_ka")"
echo "rounds, handshakes: keystead $(paste -sd' ' "$work/ours_hs"); nginx $(paste -sd' ' "$work/nginx_hs")"
echo "rounds, keep-alive: keystead $(paste -sd' ' "$work/ours_ka"); nginx $(paste -sd' ' "$work/nginx_ka")"
echo "RSS after the runs: keystead ${ours_rss} kB; nginx worker ${nginx_rss} kB"
