# Sourced by the benchmarks' run.sh from the source tree's root.
#   bench_prepare <target> <data folder name> [build folder]
# configures the build folder when it has never been configured (default build/linux), builds the
# one benchmark target and sets: src (the source tree), build (the build folder, absolute), out
# (<build>/bench-data/<name>, made) and the test environment the benchmarks' fixtures read.
bench_prepare() {
  local target=$1 name=$2
  src=$(pwd)
  build=${3:-build/linux}
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja >/dev/null
  fi
  cmake --build "$build" --target "$target" >/dev/null
  build=$(cd "$build" && pwd)
  out="$build/bench-data/$name"
  mkdir -p "$out"
  export KX_SOURCE_DIR="$src" KX_BUILD_DIR="$build"
}
