# Shared by the entry commands: installing Debian packages when they are missing.
apt_updated=0
apt_need() { # packages...: installs those not yet installed
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ $apt_updated -eq 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${missing[@]}" > /dev/null
}

install_build_packages() {
  apt_need g++ cmake make pkg-config libssl-dev libhttp-parser-dev libgtest-dev libgmock-dev \
    libbenchmark-dev rapidjson-dev libsqlite3-dev gzip ccache clang-format
}

# clang and libFuzzer for the fuzz targets (scripts/fuzz).
install_fuzz_packages() {
  apt_need clang libfuzzer-14-dev
}

# What the tests that start our programs need: openssl and python3 (the fake peers), ps and ip.
install_process_test_packages() {
  apt_need curl iproute2 procps openssl python3
}

install_test_packages() {
  install_process_test_packages
  apt_need chromium
  command -v node > /dev/null && command -v npm > /dev/null || apt_need nodejs npm
  # npm packages of the Node.js-driven tests (playwright-core drives Debian's Chromium).
  local dir
  for dir in "$root"/tests/browser; do
    [ -f "$dir/package.json" ] || continue
    [ -d "$dir/node_modules" ] || (cd "$dir" && npm install --no-audit --no-fund --silent > /dev/null)
  done
}

install_i386_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    apt_updated=0
  fi
  apt_need g++-multilib libssl-dev:i386 libhttp-parser2.9:i386
}

# Some kernels (this CI's among them) run no 32-bit x86 programs natively ("Exec format error").
# Then 32-bit programs run under qemu's user-mode emulator, registered through binfmt_misc, so
# that tests which start our programs as processes work unchanged.
enable_i386_exec() {
  local probe
  probe="$(mktemp -d)"
  printf 'int main(void){return 0;}\n' > "$probe/p.c"
  gcc -m32 "$probe/p.c" -o "$probe/p" 2>/dev/null || { rm -rf "$probe"; return 1; }
  if ! "$probe/p" 2>/dev/null; then
    apt_need qemu-user
    [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    if [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
      printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
        > /proc/sys/fs/binfmt_misc/register
    fi
    "$probe/p" || { echo "cannot run 32-bit x86 programs here" >&2; rm -rf "$probe"; return 1; }
    echo "32-bit x86 programs run under qemu-i386 (binfmt_misc)"
  fi
  rm -rf "$probe"
}

# The cmake flags of each build folder, the same for every entry command (scripts/test,
# scripts/soak, scripts/run-demo), so that they share a folder without rebuilding it all.
build_flags() { # name: sets the array flags
  case "$1" in
    release) flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG") ;;
    sanitize) flags=(-DBACKEND_SANITIZE=ON -DBACKEND_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG") ;;
    i386) flags=(-DBACKEND_M32=ON -DBACKEND_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG") ;;
    *) echo "no build named $1" >&2; return 1 ;;
  esac
}

# Configures and builds $out/NAME (every target, or those named) with $jobs jobs; the output
# goes to $out/NAME.configure.log and $out/NAME.build.log, the errors to standard error.
configure_and_build() { # name [target...]
  local name="$1" flags targets=()
  shift
  build_flags "$name" || return 1
  [ $# -eq 0 ] || targets=(--target "$@")
  mkdir -p "$out"
  cmake -S "$root" -B "$out/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" > "$out/$name.configure.log" 2>&1 \
    || { cat "$out/$name.configure.log" >&2; return 1; }
  cmake --build "$out/$name" -j "$jobs" "${targets[@]}" > "$out/$name.build.log" 2>&1 \
    || { grep -E 'error|Error' -A3 "$out/$name.build.log" | head -100 >&2; return 1; }
}
