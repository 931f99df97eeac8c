#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/, -O1 -g, warnings on) and runs every test in
# that build: each test, the bounded fuzz tests included, is also a memory-safety and
# undefined-behaviour check. The first report fails the test; leaks are reported at
# exit. The plain optimised build of the program is scripts/run.sh's (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKT_SANITIZE=ON -DKT_BUILD_TESTS=ON
cmake --build build-asan --parallel "$(nproc)"
ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 300
# The CAN kernel tests (SocketCAN, ISO-TP, the CAN manager against a simulated node)
# need a kernel with CAN: they run, sanitizer-built like the rest, in a small VM.
bash scripts/can_vm.sh build-asan
