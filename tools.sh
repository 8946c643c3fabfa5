# Sourced by ./run, ./test and fuzz/build-and-run: installs what a fresh
# Debian machine lacks, then configures and builds.

# What each command needs, by Debian package; each package is named once.
ZEM_BUILD_PACKAGES=(cmake g++ ninja-build ccache libncurses-dev libgtest-dev libbenchmark-dev libcli11-dev
                    nlohmann-json3-dev)
ZEM_TEST_PACKAGES=(tmux time strace mtools fdisk e2fsprogs exfatprogs ntfs-3g genisoimage qemu-system-x86 dosbox nasm
                   librsvg2-bin libpugixml-dev)
# The fuzz targets' seeds are made with mkfs.fat and qemu-img too.
ZEM_FUZZ_PACKAGES=(clang libclang-rt-dev dosfstools qemu-utils)

# zem_missing PACKAGE ...: the packages that are not installed.
zem_missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' || echo "$p"
  done
}

# zem_need PACKAGE ...: installs the packages that are missing. Waits up to
# ten minutes for another package manager to let go of its lock.
zem_need() {
  local missing
  missing=($(zem_missing "$@"))
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=() log
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  log=$(mktemp)
  local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600)
  if ! "${apt[@]}" install -y "${missing[@]}" >"$log" 2>&1; then
    # The package lists may be old or missing on a fresh machine.
    if ! { "${apt[@]}" update && "${apt[@]}" install -y "${missing[@]}"; } >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      echo "could not install: ${missing[*]} (apt-get's output is above); install them and try again" >&2
      return 1
    fi
  fi
  rm -f "$log"
}

zem_need_build() { zem_need "${ZEM_BUILD_PACKAGES[@]}"; }
zem_need_test() { zem_need "${ZEM_BUILD_PACKAGES[@]}" "${ZEM_TEST_PACKAGES[@]}" "${ZEM_FUZZ_PACKAGES[@]}"; }
zem_need_fuzz() { zem_need "${ZEM_FUZZ_PACKAGES[@]}"; }

zem_configure() {
  # zem_configure DIR [cmake options]
  local dir=$1; shift
  cmake -S "$ZEM_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

zem_build() {
  # zem_build DIR [cmake options]
  zem_configure "$@"
  cmake --build "$1" -j "$(nproc)"
}
