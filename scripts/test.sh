#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/, -Og -g1, warnings on) and runs every test in
# that build: each test, the bounded fuzz tests included, is also a memory-safety and
# undefined-behaviour check. The first report fails the test; leaks are reported at
# exit. Then the tests labelled "threads" (the background service's, the WebSocket
# server's and the HTTP server's, which run their components on several threads) run
# again under ThreadSanitizer (build-tsan/, only those programs are built there);
# KT_TSAN=0 leaves that pass out.
# Both builds compile each target's sources in batches (KT_UNITY, see cmake/kt.cmake).
# The plain optimised build of the program is scripts/run.sh's (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/build_jobs.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKT_SANITIZE=ON -DKT_BUILD_TESTS=ON
cmake --build build-asan --parallel "$(build_jobs)"
ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 300 -E '^Flood\.'
# The flood tests bound the program's own memory and its logins' answers under a flood:
# they run after the rest, two at a time, so that the load of a full machine does not
# change their figures.
ctest --test-dir build-asan --output-on-failure --parallel 2 --timeout 300 -R '^Flood\.'
# The CAN kernel tests (SocketCAN, ISO-TP, the CAN manager against a simulated node)
# need a kernel with CAN: they run, sanitizer-built like the rest, in a small VM.
bash scripts/can_vm.sh build-asan

# Data races: the multi-threaded tests once more, under ThreadSanitizer (its build costs
# about a third of the main one).
if [ "${KT_TSAN:-1}" = 1 ]; then
  tsan_start=$SECONDS
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKT_SANITIZE=thread -DKT_BUILD_TESTS=ON
  cmake --build build-tsan --parallel "$(build_jobs)" --target kt_threads_tests
  ctest --test-dir build-tsan -L threads --output-on-failure --parallel "$(nproc)" --timeout 300
  echo "ThreadSanitizer tests: $((SECONDS - tsan_start)) s"
fi

# Build cost: the ten slowest steps of the last build of build-asan (wall seconds from
# ninja's log; a step served by ccache is short). CI may have two cores: keep these down.
echo "Slowest build steps (build-asan/.ninja_log, seconds):"
awk -F'\t' '!/^#/ { t[$4] = ($2 - $1) / 1000 } END { for (o in t) printf "%8.1f  %s\n", t[o], o }' \
  build-asan/.ninja_log | sort -rn | head -n 10 || true
