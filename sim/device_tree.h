// A fake device tree under a temporary root: the sysfs entries and device links through which
// the library's discovery finds serial ports and their USB identity.
//
// Layout for a USB serial port T on USB port n (as the kernel lays out a CDC ACM device):
//   <root>/sys/devices/pci0000:00/0000:00:14.0/usb1/1-n/{idVendor,idProduct,bcdDevice}  "04d8\n"
//   <root>/sys/devices/pci0000:00/0000:00:14.0/usb1/1-n/1-n:1.0/tty/T/
//   <root>/sys/devices/.../1-n/1-n:1.0/tty/T/device -> ../../../1-n:1.0
//   <root>/sys/class/tty/T -> ../../devices/.../1-n/1-n:1.0/tty/T
//   <root>/dev/T -> the port's device node (a pty slave, or /dev/null)
// A non-USB port S (an on-board UART) hangs off a platform device with no idVendor above it:
//   <root>/sys/devices/platform/serial8250/tty/S/device -> ../../../serial8250
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace vesksim {

struct UsbTtyEntry {
    std::string ttyName = "ttyACM0";
    int usbPortNumber = 1;
    uint16_t vendorId = 0x04D8;
    uint16_t productId = 0x000A;
    uint16_t revision = 0x0100;
    std::string deviceNode = "/dev/null";  // what <root>/dev/<ttyName> points to
};

// Owns a unique temporary directory (mkdtemp under $TMPDIR or /tmp), removed with everything in
// it on destruction. Thread-safe; instruments add and remove their entries from their own
// threads. Throws std::runtime_error when the file system refuses.
class DeviceTree {
  public:
    DeviceTree();
    ~DeviceTree();
    DeviceTree(const DeviceTree&) = delete;
    DeviceTree& operator=(const DeviceTree&) = delete;

    std::string root() const { return root_; }
    std::string sysRoot() const { return root_ + "/sys"; }
    std::string devRoot() const { return root_ + "/dev"; }

    // A USB device with a serial port: the USB device directory with its identity files, the
    // port's class entry and its device link. Also used for unrelated USB devices (other VID and
    // PID). Throws when the tty name or the USB port is taken.
    void addUsbTty(const UsbTtyEntry& entry);
    // Removes what addUsbTty created; nothing happens for an unknown name.
    void removeUsbTty(const std::string& ttyName, int usbPortNumber);

    // A serial port that is not on USB; its device node points to /dev/null.
    void addNonUsbTty(const std::string& ttyName);

    // The directory of USB port n: <sysRoot>/devices/pci0000:00/0000:00:14.0/usb1/1-n.
    std::string usbDeviceDir(int usbPortNumber) const;

  private:
    std::string root_;
    mutable std::mutex mutex_;
    std::set<std::string> ttyNames_;
    std::set<int> usbPorts_;
};

}  // namespace vesksim
