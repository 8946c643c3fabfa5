# Sourced by ./run and ./test: installs what a fresh Debian machine lacks.
zem_need() {
  # zem_need COMMAND-OR-FILE PACKAGE ...
  local missing=()
  while [ $# -ge 2 ]; do
    if [ "${1#/}" != "$1" ]; then [ -e "$1" ] || missing+=("$2")
    else command -v "$1" >/dev/null 2>&1 || missing+=("$2"); fi
    shift 2
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null || true
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

zem_need_build() {
  zem_need cmake cmake g++ g++ ninja ninja-build \
           /usr/include/ncursesw/curses.h libncurses-dev \
           /usr/include/gtest/gtest.h libgtest-dev \
           /usr/include/benchmark/benchmark.h libbenchmark-dev
}

zem_need_test() {
  zem_need_build
  zem_need tmux tmux mkfs.fat dosfstools fsck.fat dosfstools mcopy mtools \
           clang++ clang /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev
}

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
