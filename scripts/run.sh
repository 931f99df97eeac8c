#!/usr/bin/env bash
# Installs what is missing, builds the controller and runs it with simulated devices.
# The application root is the program's own directory (build/kt-app): settings.toml
# (from scripts/settings.default.toml), local/app.db and local/reserved_passwords are
# created there on first start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/build_jobs.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja
cmake --build build --parallel "$(build_jobs)" --target app
cd build/kt-app

# The program searches for settings.toml from here upwards and, finding none, writes its
# built-in defaults, which name no Python interpreter: no recipe could start. A fresh
# build starts instead from the same defaults with Debian's python3.
settings_found() {
  local dir="$PWD"
  while :; do
    [[ -f "$dir/settings.toml" ]] && return 0
    [[ "$dir" == / ]] && return 1
    dir="$(dirname "$dir")"
  done
}
if ! settings_found; then
  install -m 0600 ../../scripts/settings.default.toml settings.toml
  echo "Wrote build/kt-app/settings.toml (python_path = \"/usr/bin/python3\")"
fi
exec ./app "$@"
