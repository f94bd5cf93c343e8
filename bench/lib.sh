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

# The floor of a signature of file $1: one hashing read (openssl dgst -sha256) and one copy (cp to
# $2, removed afterwards), timed after a sync. Appends the seconds to the arrays floor, dgst and
# copy, which the caller declares, and to flush the time the copy then takes to reach the disk
# (sync; not part of the floor, but the signing flushes its output).
bench_now() { date +%s.%N; }
bench_floor_once() {
  sync
  local t0 t1 t2
  t0=$(bench_now)
  openssl dgst -sha256 "$1" >/dev/null
  t1=$(bench_now)
  cp "$1" "$2"
  t2=$(bench_now)
  sync
  floor+=("$(echo "$t2 - $t0" | bc -l)")
  dgst+=("$(echo "$t1 - $t0" | bc -l)")
  copy+=("$(echo "$t2 - $t1" | bc -l)")
  flush+=("$(echo "$(bench_now) - $t2" | bc -l)")
  rm -f "$2"
}
bench_median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
