# Sourced by ./run, ./test and fuzz/build-and-run: installs what a fresh
# Debian machine lacks, then configures and builds.

# What each command needs, by Debian package; each package is named once.
# The program alone (./run): the compiler and build tools, its libraries,
# nasm for the real-mode programs of the checks compiled into it, and help2man for its
# manual page. The tests and benchmarks (./test) add their libraries and the
# tools they check against (the emulators --prove runs are the user's own at
# run time; the suite runs all three); the installed program's manual page and
# completion are tried with man-db and bash-completion; git copies the tree as
# a clone holds it for the test of ./run on a fresh machine.
ZEM_BUILD_PACKAGES=(cmake g++ ninja-build ccache libncurses-dev libcli11-dev nlohmann-json3-dev nasm help2man)
ZEM_TEST_PACKAGES=(libgtest-dev libbenchmark-dev libpugixml-dev git tmux time strace mtools fdisk e2fsprogs exfatprogs ntfs-3g
                   genisoimage qemu-system-x86 dosbox bochs bochsbios vgabios librsvg2-bin man-db bash-completion)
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

# zem_sanitizer_options: the options the sanitizer build's tests run with.
# Freed blocks are held from reuse for the last 32 MB freed, not 256 MB: the
# test processes that fork a run of the program at every step of a sweep
# then stay near 64 MB instead of 280, and each fork costs that much less.
zem_sanitizer_options() {
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:quarantine_size_mb=32
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
}

zem_configure() {
  # zem_configure DIR [cmake options]: a build with the tests.
  local dir=$1; shift
  cmake -S "$ZEM_ROOT" -B "$dir" -G Ninja -DZEM_TESTS=ON "$@" >/dev/null
}

zem_build() {
  # zem_build DIR [cmake options]
  zem_configure "$@"
  cmake --build "$1" -j "$(nproc)"
}

# zem_build_program DIR: builds the program and its manual page in DIR. A DIR
# that holds no build yet (new, or left by a configure that failed) is
# configured without the tests, so that only the packages of
# ZEM_BUILD_PACKAGES are needed; one that ./test configured keeps its tests.
# A build that compiles says so in a line, then shows the build's progress;
# one with nothing to do says nothing. On a failure the messages are shown
# and the status is 1.
zem_build_program() {
  local dir=$1 log shown=0
  log=$(mktemp)
  if [ ! -e "$dir/build.ninja" ]; then
    echo "zemsetup: building the program in $dir (a first build takes about a minute; later ones" \
         "build only what changed)" >&2
    shown=1
    if ! cmake -S "$ZEM_ROOT" -B "$dir" -G Ninja -DZEM_TESTS=OFF >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      echo "zemsetup: configuring the build in $dir failed (cmake's messages are above)" >&2
      return 1
    fi
  fi
  # The build's output waits in the log until the first step that compiles
  # or links; from there on it is shown as it comes.
  local -
  set -o pipefail
  if ! cmake --build "$dir" --target zemsetup zemsetup_man -j "$(nproc)" 2>&1 | {
    local line
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$log"
      if [ "$shown" = 0 ] && [[ $line =~ ^\[[0-9]+/[0-9]+\]\ (Building|Linking|Writing) ]]; then
        echo "zemsetup: building the program in $dir (what changed)" >&2
        shown=1
      fi
      [ "$shown" = 1 ] && printf '%s\n' "$line" >&2
    done
    [ "$shown" = 1 ] && : >"$log.shown"
    true
  }; then
    # What was held back, then the failure.
    [ -e "$log.shown" ] || cat "$log" >&2
    rm -f "$log" "$log.shown"
    echo "zemsetup: the build failed (the messages are above)" >&2
    return 1
  fi
  rm -f "$log" "$log.shown"
}
