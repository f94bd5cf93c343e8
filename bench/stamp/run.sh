#!/bin/sh
# Builds and runs the stamp benchmark in the Linux release build (pass a run count to change it).
set -e
cd "$(dirname "$0")/../.."
build=${KX_BENCH_BUILD:-build/bench-linux}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_stamp >/dev/null
"$build/bench/stamp/bench_stamp" "$@"
