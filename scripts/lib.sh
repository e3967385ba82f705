# Shared by scripts/build, scripts/run and scripts/test; sourced, not run.

# kestro_build <folder> <ninja targets (may be empty)> -- <cmake arguments...>
# Configures <folder> the first time, or again when cmake arguments are given, then builds. Later
# runs leave configuring to ninja, which re-runs CMake only when a CMake file changed: a build that
# is up to date costs a fraction of a second.
kestro_build() {
  local folder=$1 targets=$2
  shift 2
  if [ "${1:-}" = "--" ]; then shift; fi
  # The compiler cache keys on paths relative to the checkout, so that a second clone of the
  # repository (CI's, a worktree) reuses what the first one compiled.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  if [ ! -f "$folder/build.ninja" ] || [ $# -gt 0 ]; then
    local launcher=()
    if command -v ccache >/dev/null; then
      launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S . -B "$folder" -G Ninja "${launcher[@]}" "$@" >/dev/null
  fi
  # shellcheck disable=SC2086 # the target list is space-separated on purpose
  cmake --build "$folder" ${targets:+--target $targets}
}
