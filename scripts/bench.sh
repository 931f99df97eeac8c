#!/usr/bin/env bash
# Builds and runs the benchmarks (release build, separate from the tests; runs from a fresh
# clone: the test targets are left out). KT_BENCH_BUILD=1 adds the cost of a clean build
# plus every test (bench/build_cost.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/build_jobs.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKT_BUILD_TESTS=OFF -DKT_BUILD_BENCHMARKS=ON
cmake --build build-bench --parallel "$(build_jobs)"
# Warnings and errors only: the servers' info lines (a room emptied, a request served)
# would bury the figures.
export KT_LOG=${KT_LOG:-warn}
for b in build-bench/bench/*_bench; do "$b" "$@"; done
# The HTTP server against nginx under wrk, start time and idle memory (same build tree).
bash bench/http_bench.sh build-bench
# The memory of large uploads and of download links in the real program (same build tree).
bash bench/memory_bench.sh build-bench
# The clean build and test cost of a fresh clone (long: the whole test command with an
# empty compiler cache), only when asked for.
if [ "${KT_BENCH_BUILD:-0}" = 1 ]; then bash bench/build_cost.sh; fi
