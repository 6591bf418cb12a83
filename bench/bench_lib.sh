# Shared by the benchmark scripts (sourced): installing missing Debian packages, loopback ports,
# medians and ratios.

# Installs the packages named (none: nothing), when running as root; else says what is missing
# and exits.
bench_install() {
  [ "$#" -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "$@" >/dev/null
  else
    echo "missing: $* (apt-get install $*)" >&2
    exit 1
  fi
}

# A port on 127.0.0.1 where nothing listens.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port" >&2
  exit 1
}

# Waits until something listens on 127.0.0.1:port (5 s at the most).
wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  exit 1
}

# The median of the numbers on standard input, one a line; an even count averages the middle two,
# printed with the format given (default "%.2f").
median() {
  sort -g | awk -v f="${1:-%.2f}" '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf f "\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }'; }
