#!/usr/bin/env bash
# Runs the real-USB tests: the shipped libvesk_sdk.so against the kernel's own cdc_acm driver.
#
# A QEMU guest boots the host's Debian kernel with a small busybox initramfs, mounts the host's
# root read-only over virtio-9p under a tmpfs overlay (so the build tree and the interpreters run
# inside unchanged), loads dummy_hcd and the gadget modules, and runs scripts/realusb-guest.sh:
# that sets up a configfs USB gadget with the instrument's ids and one ACM function (the host side
# sees /dev/ttyACM0 through cdc_acm, the gadget side is /dev/ttyGS0) and runs the test program.
# Unplug and replug are writes to the gadget's UDC file, inside the guest.
#
#   scripts/realusb-tests.sh [BUILD_DIR]        (default build-test, configured and built if needed)
#   VESK_REALUSB_COMMAND="sh -c '...'"          runs that in the guest instead of the tests
#
# KVM is used when the processor offers hardware virtualisation and /dev/kvm opens; otherwise the
# guest runs under TCG (about 5 s to boot here). Prints the guest's output, last
# "N passed, N failed", and exits with the test program's status.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-test}
case $build in /*) ;; *) build=$root/$build ;; esac

# What the build needs, then the guest: QEMU, a kernel with its modules, a static busybox for the
# initramfs, cpio to pack it, kmod for the module order, xz for the uncompressed kernel.
scripts/install-deps.sh || exit 1
scripts/install-deps.sh qemu-system-x86 linux-image-amd64 busybox-static cpio kmod xz-utils || exit 1

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_WERROR=ON >/dev/null || exit 1
fi
cmake --build "$build" -j"${VESK_JOBS:-$(nproc)}" --target vesk_sdk vesk vesk_realusb_guest \
  >"$build/realusb-build.log" 2>&1 || { tail -40 "$build/realusb-build.log"; exit 1; }

# ---- the kernel: the newest installed one with its modules ---------------------------------------
kernel=""
for image in $(ls -v /boot/vmlinuz-* 2>/dev/null); do
  version=${image#/boot/vmlinuz-}
  [ -d "/lib/modules/$version" ] && kernel=$version
done
[ -n "$kernel" ] || { echo "realusb: no kernel image with modules under /boot"; exit 1; }
modules=/lib/modules/$kernel

state=$build/realusb
mkdir -p "$state"
# The uncompressed kernel boots through its PVH entry point with the small qboot firmware, which
# saves about 3 s of TCG time over decompressing the bzImage under the PC BIOS.
vmlinux=$state/vmlinux-$kernel
if [ ! -s "$vmlinux" ]; then
  offset=$(LC_ALL=C grep -abo $'\xfd7zXZ' "/boot/vmlinuz-$kernel" | head -1 | cut -d: -f1)
  if [ -n "$offset" ]; then
    tail -c +"$((offset + 1))" "/boot/vmlinuz-$kernel" | xz -dcq >"$vmlinux.part" 2>/dev/null
    if [ "$(head -c 4 "$vmlinux.part" | od -An -c | tr -d ' ')" = '177ELF' ]; then
      mv "$vmlinux.part" "$vmlinux"
    fi
    rm -f "$vmlinux.part"
  fi
fi
if [ -s "$vmlinux" ] && [ -f /usr/share/qemu/qboot.rom ]; then
  boot=(-bios /usr/share/qemu/qboot.rom -kernel "$vmlinux")
else
  boot=(-kernel "/boot/vmlinuz-$kernel")
fi

# ---- the initramfs: busybox and the modules, in dependency order -----------------------------------
wanted=(virtio_pci 9pnet_virtio 9p overlay configfs dummy_hcd libcomposite usb_f_acm usb_f_serial
        cdc_acm)
ramfs=$(mktemp -d)
trap 'rm -rf "$ramfs"' EXIT
mkdir -p "$ramfs"/{bin,dev,proc,sys,newroot,modules}
cp /bin/busybox "$ramfs/bin/busybox"
ln -s busybox "$ramfs/bin/sh"
order=()
for m in "${wanted[@]}"; do
  while read -r kind path _; do
    [ "$kind" = insmod ] || continue
    name=$(basename "$path")
    case " ${order[*]-} " in *" $name "*) continue ;; esac
    case $path in
      *.xz) xz -dc "$path" >"$ramfs/modules/${name%.xz}"; name=${name%.xz} ;;
      *.zst) zstd -qdc "$path" >"$ramfs/modules/${name%.zst}"; name=${name%.zst} ;;
      *) cp "$path" "$ramfs/modules/$name" ;;
    esac
    order+=("$name")
  done < <(modprobe -S "$kernel" -d / --show-depends "$m")
done
printf '%s\n' "${order[@]}" >"$ramfs/modules/order"

guest_command=${VESK_REALUSB_COMMAND:-"/bin/sh $root/scripts/realusb-guest.sh $build"}
cat >"$ramfs/init" <<EOF
#!/bin/sh
# PID 1 of the guest: the host's root read-only under a tmpfs overlay, then the command in it.
export PATH=/bin
busybox mount -t proc proc /proc
busybox mount -t sysfs sys /sys
busybox mount -t devtmpfs dev /dev
for m in \$(busybox cat /modules/order); do busybox insmod /modules/\$m || echo "insmod \$m failed"; done
busybox mkdir -p /lower /upper
busybox mount -t 9p -o ro,trans=virtio,version=9p2000.L,msize=512000,cache=loose hostroot /lower
busybox mount -t tmpfs -o size=256m tmpfs /upper
busybox mkdir -p /upper/rw /upper/work
busybox mount -t overlay -o lowerdir=/lower,upperdir=/upper/rw,workdir=/upper/work overlay /newroot
busybox mount -t proc proc /newroot/proc
busybox mount -t sysfs sys /newroot/sys
busybox mount -t devtmpfs dev /newroot/dev
busybox mkdir -p /newroot/dev/pts /newroot/dev/shm
busybox mount -t devpts devpts /newroot/dev/pts
busybox mount -t tmpfs tmpfs /newroot/dev/shm
busybox mount -t tmpfs tmpfs /newroot/run
busybox mount -t configfs configfs /newroot/sys/kernel/config
echo "realusb-guest: up after \$(busybox cut -d' ' -f1 /proc/uptime) s"
busybox chroot /newroot /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  TERM=dumb LANG=C.UTF-8 $guest_command
echo "realusb-guest-exit: \$?"
busybox sync
busybox poweroff -f
EOF
chmod +x "$ramfs/init"
(cd "$ramfs" && find . | cpio -o -H newc --quiet) >"$state/initramfs.cpio"

# ---- the guest -------------------------------------------------------------------------------------
accel=(-accel tcg -cpu max)
if grep -qwE 'vmx|svm' /proc/cpuinfo && [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
  accel=(-accel kvm -cpu host)
fi
log=$state/guest.log
start=$(date +%s.%N)
timeout 240 qemu-system-x86_64 -machine q35 "${accel[@]}" -smp 2 -m 1024 -nodefaults \
  -display none -no-reboot -serial stdio -monitor none \
  "${boot[@]}" -initrd "$state/initramfs.cpio" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
  </dev/null 2>&1 | sed -u 's/\r$//' | tee "$log"
qemu_status=${PIPESTATUS[0]}
end=$(date +%s.%N)
echo "realusb: guest ran $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }') s" \
  "(${accel[1]}, kernel $kernel)"

status=$(sed -n 's/^realusb-guest-exit: \([0-9]*\)$/\1/p' "$log" | tail -1)
if [ -z "$status" ]; then
  echo "realusb: the guest did not finish (qemu status $qemu_status)"
  grep -qE '^[0-9]+ passed, [0-9]+ failed$' "$log" || echo "0 passed, 1 failed"
  exit 1
fi
exit "$status"
