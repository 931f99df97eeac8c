#!/usr/bin/env bash
# The cost of CI's test command as a fresh clone meets it with nothing cached: a clone of
# the committed tree, an empty ccache, then scripts/test.sh (both sanitizer builds, every
# test, the CAN VM) under /usr/bin/time. Prints the CPU time (user + system, children
# included) beside its goal, the wall time here, and the ten slowest build steps.
# Never asserts anything; a failing test command prints its tail and stops.
#
#   bench/build_cost.sh        (as long as the test command with nothing cached)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$src" "$work/clone"
export CCACHE_DIR="$work/ccache"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
if ! /usr/bin/time -f '%U %S %e' -o "$work/time" bash "$work/clone/scripts/test.sh" >"$work/log" 2>&1; then
  tail -n 60 "$work/log"
  cp "$work/log" "${TMPDIR:-/tmp}/build_cost.log"
  echo "the test command failed; its whole output: ${TMPDIR:-/tmp}/build_cost.log" >&2
  exit 1
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
read -r user sys wall <"$work/time"
echo "Slowest build steps (seconds):"
sed -n '/^Slowest build steps/,$p' "$work/log" | tail -n +2
python3 - "$user" "$sys" "$wall" "$(nproc)" "$load_before" "$load_after" <<'PY'
import sys
user, system, wall = (float(x) for x in sys.argv[1:4])
cores = int(sys.argv[4])
cpu = user + system
rows = [
    ("clean build + tests, CPU seconds", f"{cpu:.0f}", "< 3600"),
    ("  of which user / system", f"{user:.0f} / {system:.0f}", ""),
    (f"wall time here ({cores} cores), s", f"{wall:.0f}", ""),
    ("2 cores at best (CPU / 2), minutes", f"{cpu / 2 / 60:.1f}", "< 30"),
    ("load average before / after", f"{sys.argv[5]} / {sys.argv[6]}", ""),
]
width = max(len(r[0]) for r in rows)
print(f"{'figure':<{width}}  {'value':>20}  goal")
for name, value, goal in rows:
    print(f"{name:<{width}}  {value:>20}  {goal}")
PY
