#!/bin/sh
# Makes a Linux board with a USB device port look like the instrument to the host at the other
# end of the cable: a configfs USB gadget with the instrument's ids (04d8:000a) and one CDC-ACM
# function. The host's own CDC-ACM driver gives it a COM port (Windows) or /dev/ttyACMn (Linux);
# on the board the function's tty is /dev/ttyGSn, which `vesk instrument` serves.
#
#   vesk-gadget.sh run [--udc NAME] [OPTIONS...]   make the gadget and run `vesk instrument` on it
#                                                  (OPTIONS go to it, e.g. --control PATH); the
#                                                  gadget is bound while it runs
#   vesk-gadget.sh up [--udc NAME]                 make the gadget and bind it; prints its tty
#   vesk-gadget.sh down                            unbind the gadget and remove it
#
# Needs root, configfs and the kernel's libcomposite and usb_f_acm modules (or built in), and a
# USB device controller under /sys/class/udc (the board's OTG/device port, or dummy_hcd's
# loopback). VESK_GADGET names the gadget directory (default /sys/kernel/config/usb_gadget/vesk);
# VESK names the vesk command (default: on PATH, else build/cli/vesk of this tree).
set -eu

configfs=/sys/kernel/config
gadget=${VESK_GADGET:-$configfs/usb_gadget/vesk}
function=acm.usb0

say() { echo "vesk-gadget: $*" >&2; }

load_modules() {
  for m in configfs libcomposite usb_f_acm; do
    [ -d "/sys/module/$m" ] || modprobe "$m" 2>/dev/null || true
  done
  if [ ! -d "$configfs/usb_gadget" ]; then
    mount -t configfs configfs "$configfs" 2>/dev/null || true
  fi
  [ -d "$configfs/usb_gadget" ] || { say "no configfs USB gadget support ($configfs/usb_gadget)"; exit 1; }
}

first_udc() {
  for u in /sys/class/udc/*; do
    [ -e "$u" ] && { basename "$u"; return; }
  done
  say "no USB device controller under /sys/class/udc"
  exit 1
}

make_gadget() {
  [ -d "$gadget" ] && return
  mkdir "$gadget"
  echo 0x04d8 >"$gadget/idVendor"
  echo 0x000a >"$gadget/idProduct"
  echo 0x0100 >"$gadget/bcdDevice"
  echo 0x0200 >"$gadget/bcdUSB"
  # Miscellaneous class with an interface association: Windows 10 and later load their own
  # CDC-ACM driver (usbser) for the function without any .inf; Linux's cdc_acm binds either way.
  echo 0xEF >"$gadget/bDeviceClass"
  echo 0x02 >"$gadget/bDeviceSubClass"
  echo 0x01 >"$gadget/bDeviceProtocol"
  mkdir "$gadget/strings/0x409"
  echo "VESK" >"$gadget/strings/0x409/manufacturer"
  echo "VESK physiological signal simulator" >"$gadget/strings/0x409/product"
  echo "VS240117" >"$gadget/strings/0x409/serialnumber"
  mkdir "$gadget/configs/c.1"
  mkdir "$gadget/configs/c.1/strings/0x409"
  echo "CDC ACM" >"$gadget/configs/c.1/strings/0x409/configuration"
  echo 100 >"$gadget/configs/c.1/MaxPower"
  mkdir "$gadget/functions/$function"
  ln -s "$gadget/functions/$function" "$gadget/configs/c.1/"
}

gadget_tty() {
  echo "/dev/ttyGS$(cat "$gadget/functions/$function/port_num")"
}

vesk_command() {
  if [ -n "${VESK:-}" ]; then echo "$VESK"; return; fi
  if command -v vesk >/dev/null 2>&1; then command -v vesk; return; fi
  here=$(cd "$(dirname "$0")/.." && pwd)
  [ -x "$here/build/cli/vesk" ] && { echo "$here/build/cli/vesk"; return; }
  say "no vesk command: install the SDK, or set VESK"
  exit 1
}

udc=""
action=${1:-}
[ $# -gt 0 ] && shift
if [ "${1:-}" = "--udc" ]; then
  udc=$2
  shift 2
fi

case $action in
  up)
    load_modules
    make_gadget
    [ -n "$udc" ] || udc=$(first_udc)
    [ -n "$(cat "$gadget/UDC")" ] || echo "$udc" >"$gadget/UDC"
    gadget_tty
    ;;
  run)
    load_modules
    make_gadget
    [ -n "$udc" ] || udc=$(first_udc)
    if [ -z "$(cat "$gadget/UDC")" ]; then echo "$udc" >"$gadget/UDC"; fi
    exec "$(vesk_command)" instrument --tty "$(gadget_tty)" --gadget "$gadget" "$@"
    ;;
  down)
    [ -d "$gadget" ] || exit 0
    [ -z "$(cat "$gadget/UDC")" ] || echo "" >"$gadget/UDC"
    rm -f "$gadget/configs/c.1/$function"
    rmdir "$gadget/configs/c.1/strings/0x409" "$gadget/configs/c.1" \
      "$gadget/functions/$function" "$gadget/strings/0x409" "$gadget"
    ;;
  *)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    [ "$action" = "--help" ] || [ "$action" = "-h" ]
    ;;
esac
