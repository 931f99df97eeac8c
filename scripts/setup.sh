#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the controller need.
# Idempotent: installs only what is missing; the only install step of the project.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev
  nlohmann-json3-dev libtomlplusplus-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libzip-dev libzstd-dev libbz2-dev zlib1g-dev libssl-dev
  libspdlog-dev libfmt-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  wrk nginx-light  # the HTTP load test (bench/http_bench.sh)
  qemu-system-x86 busybox-static cpio xz-utils  # the CAN kernel tests' small VM (scripts/can_vm.sh)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
