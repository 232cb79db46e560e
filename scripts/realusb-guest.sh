#!/bin/sh
# Inside the real-USB guest (started by scripts/realusb-tests.sh, as root): makes the instrument's
# USB gadget with scripts/vesk-gadget.sh, binds it to dummy_hcd's controller, waits for cdc_acm's
# /dev/ttyACM0 and runs the test program against the shipped shared library.
#   realusb-guest.sh BUILD_DIR
set -u
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
gadget=/sys/kernel/config/usb_gadget/vesk

start=$(cut -d' ' -f1 /proc/uptime)
tty=$(VESK_GADGET=$gadget VESK=$build/cli/vesk sh "$root/scripts/vesk-gadget.sh" up) || {
  echo "0 passed, 1 failed"
  exit 1
}
i=0
while [ ! -e /dev/ttyACM0 ] && [ $i -lt 100 ]; do
  sleep 0.05
  i=$((i + 1))
done
echo "realusb-guest: gadget $tty bound, /dev/ttyACM0 after" \
  "$(awk -v a="$start" -v b="$(cut -d' ' -f1 /proc/uptime)" 'BEGIN { printf "%.2f", b - a }') s"

"$build/tests/realusb/vesk_realusb_guest" --gadget "$gadget" --gadget-tty "$tty" \
  --vesk "$build/cli/vesk" --library "$build/libvesk_sdk.so" --python-path "$root/python" \
  --example "$root/examples/play_sine.py"
status=$?
VESK_GADGET=$gadget sh "$root/scripts/vesk-gadget.sh" down
exit $status
