#!/usr/bin/env bash
# Installs what is missing, builds the controller and runs it with simulated devices.
# The application root is the program's own directory (build/kt-app): settings.toml,
# local/app.db and local/reserved_passwords are created there on first start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja
cmake --build build --parallel "$(nproc)" --target app
cd build/kt-app
exec ./app "$@"
