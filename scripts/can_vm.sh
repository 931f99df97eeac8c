#!/usr/bin/env bash
# Runs the CAN kernel tests (raw sockets with filters, ISO-TP, the CAN manager and a
# worker against a simulated node) inside a small VM whose kernel has SocketCAN, ISO-TP
# and a virtual CAN interface, because the build host's kernel has none of them.
#
#   scripts/can_vm.sh [build-dir]     (default: build; the test program must be built)
#
# The first run fetches Debian's stock kernel package with `apt-get download` (never
# installed) and keeps only the kernel image and the CAN modules, under
# ${XDG_CACHE_HOME:-~/.cache}/kt-can-vm; later runs reuse them. Each run packs a fresh
# initramfs (busybox, the modules, the test program and the libraries it links), boots it
# with qemu under emulation, and exits with the tests' status read from the console.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program="$build/kt-bg/kt_bg_vcan_tests"
[ -x "$program" ] || { echo "can_vm: $program is not built" >&2; exit 1; }

cache=${XDG_CACHE_HOME:-$HOME/.cache}/kt-can-vm
mkdir -p "$cache"
work=$(mktemp -d)
chmod 755 "$work"  # apt-get download drops to its own user
trap 'rm -rf "$work"' EXIT

# ---- kernel and modules, once -------------------------------------------------------------
package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$package" ] || { echo "can_vm: no kernel package known to apt (run apt-get update)" >&2; exit 1; }
kernel_dir="$cache/$package"
if [ ! -f "$kernel_dir/ready" ]; then
  echo "can_vm: fetching $package (first run only)..."
  rm -rf "$kernel_dir" && mkdir -p "$kernel_dir/modules"
  (cd "$work" && apt-get download -q "$package" >/dev/null)
  dpkg-deb -x "$work"/"$package"_*.deb "$work/pkg"
  # The ELF inside the compressed bzImage boots in about half the time.
  python3 - "$work"/pkg/boot/vmlinuz-* "$kernel_dir/vmlinux" <<'PY'
import lzma, sys
data = open(sys.argv[1], 'rb').read()
at = data.find(b'\xfd7zXZ\x00')
if at < 0:
    sys.exit('can_vm: no xz payload in the kernel image')
out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
open(sys.argv[2], 'wb').write(out)
PY
  for m in can can-raw can-isotp can-dev vcan; do
    found=$(find "$work/pkg/lib/modules" -name "$m.ko" -o -name "$m.ko.xz" | head -1)
    [ -n "$found" ] || { echo "can_vm: module $m missing from $package" >&2; exit 1; }
    case "$found" in
      *.xz) xz -dc "$found" >"$kernel_dir/modules/$m.ko" ;;
      *) cp "$found" "$kernel_dir/modules/$m.ko" ;;
    esac
  done
  rm -rf "$work/pkg" "$work"/*.deb
  touch "$kernel_dir/ready"
fi

# ---- initramfs ----------------------------------------------------------------------------
root="$work/root"
mkdir -p "$root"/{bin,proc,sys,dev,tmp,modules,tests}
cp /bin/busybox "$root/bin/busybox"
cp "$kernel_dir"/modules/*.ko "$root/modules/"
cp "$program" "$root/tests/"
for lib in $(ldd "$program" | awk '$3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in can can-raw can-isotp can-dev vcan; do
  insmod /modules/$m.ko || echo "insmod $m failed"
done
ip link add dev vcan0 type vcan && ip link set up vcan0
KT_LOG=warn /tests/kt_bg_vcan_tests --gtest_color=no
echo "KT-VM-RESULT: $?"
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# ---- boot ---------------------------------------------------------------------------------
accel=tcg
if [ -w /dev/kvm ] && grep -qE 'vmx|svm' /proc/cpuinfo; then accel=kvm; fi
started=$(date +%s)
timeout 900 qemu-system-x86_64 -accel "$accel" -cpu max -m 1536M \
  -kernel "$kernel_dir/vmlinux" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1" \
  -nodefaults -display none -serial stdio -no-reboot | tee "$work/console.log" | tr -d '\r'
echo "can_vm: VM step took $(( $(date +%s) - started )) s"
status=$(tr -d '\r' <"$work/console.log" | awk '/^KT-VM-RESULT: / {print $2}' | tail -1)
[ -n "$status" ] || { echo "can_vm: the tests did not report a result" >&2; exit 1; }
exit "$status"
