/*
 * Builds an imitation of Linux sysfs and /dev in a temporary directory, for code that finds serial
 * ports by walking those paths. The constructor lays down the skeleton the add methods link into.
 * Each add creates real directories under devices, then points symlinks in class/tty and dev at
 * the right places. One mutex covers the file changes together with the sets of taken names and
 * USB ports. File system errors throw while building and are ignored while removing.
 */
#include "device_tree.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vesksim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsbBus = "devices/pci0000:00/0000:00:14.0/usb1";
constexpr const char* kPlatformSerial = "devices/platform/serial8250";

// Four digits, a newline and the terminator need six bytes, so any uint16_t fits; 0x04D8 becomes
// "04d8".
void writeHexFile(const fs::path& path, uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x\n", value);
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void makeLink(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) throw std::runtime_error("cannot link " + link.string() + ": " + ec.message());
}

// The leading 1 is the bus number and matches usb1 in kUsbBus.
std::string usbName(int port) {
    return "1-" + std::to_string(port);
}

}  // namespace

DeviceTree::DeviceTree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesksim-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    root_ = buffer.data();
    // create_symlink does not make parent directories, so these must exist before the first add.
    fs::create_directories(fs::path(root_) / "sys" / "class" / "tty");
    fs::create_directories(fs::path(root_) / "sys" / kUsbBus);
    fs::create_directories(fs::path(root_) / "dev");
}

DeviceTree::~DeviceTree() {
    // The error_code overload keeps a file system error from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);  // symlinks are removed, never followed
}

std::string DeviceTree::usbDeviceDir(int usbPortNumber) const {
    return sysRoot() + "/" + kUsbBus + "/" + usbName(usbPortNumber);
}

void DeviceTree::addUsbTty(const UsbTtyEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both keys are checked before the disk is touched, so a rejected duplicate leaves the
    // existing entry intact.
    if (ttyNames_.count(entry.ttyName) || usbPorts_.count(entry.usbPortNumber)) {
        throw std::runtime_error("tty " + entry.ttyName + " or USB port " +
                                 std::to_string(entry.usbPortNumber) + " already present");
    }
    const std::string usb = usbName(entry.usbPortNumber);
    const std::string iface = usb + ":1.0";
    const fs::path usbDir = usbDeviceDir(entry.usbPortNumber);
    const fs::path ttyDir = usbDir / iface / "tty" / entry.ttyName;
    fs::create_directories(ttyDir);
    writeHexFile(usbDir / "idVendor", entry.vendorId);
    writeHexFile(usbDir / "idProduct", entry.productId);
    writeHexFile(usbDir / "bcdDevice", entry.revision);
    // A relative target resolves from the directory holding the link: three steps up from
    // 1-1/1-1:1.0/tty/ttyACM0 is 1-1, and iface leads back down to the interface. The identity
    // files sit one level above that.
    makeLink(fs::path("../../..") / iface, ttyDir / "device");
    // Two steps up from sys/class/tty is sys, where kUsbBus begins.
    makeLink(fs::path("../..") / kUsbBus / usb / iface / "tty" / entry.ttyName,
             fs::path(sysRoot()) / "class" / "tty" / entry.ttyName);
    makeLink(entry.deviceNode, fs::path(devRoot()) / entry.ttyName);
    ttyNames_.insert(entry.ttyName);
    usbPorts_.insert(entry.usbPortNumber);
}

// The port number selects the directory to delete and is not looked up from the name, so pass the
// one given to addUsbTty.
void DeviceTree::removeUsbTty(const std::string& ttyName, int usbPortNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ttyNames_.count(ttyName)) return;
    std::error_code ec;
    // The class entry and the device link go first, as the kernel withdraws them on removal.
    fs::remove(fs::path(sysRoot()) / "class" / "tty" / ttyName, ec);
    fs::remove(fs::path(devRoot()) / ttyName, ec);
    fs::remove_all(usbDeviceDir(usbPortNumber), ec);
    ttyNames_.erase(ttyName);
    usbPorts_.erase(usbPortNumber);
}

void DeviceTree::addNonUsbTty(const std::string& ttyName) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ttyNames_.count(ttyName)) throw std::runtime_error("tty " + ttyName + " already present");
    const fs::path ttyDir = fs::path(sysRoot()) / kPlatformSerial / "tty" / ttyName;
    fs::create_directories(ttyDir);
    // Three steps up reaches devices/platform, so the link ends at the serial8250 directory.
    makeLink("../../../serial8250", ttyDir / "device");
    makeLink(fs::path("../..") / kPlatformSerial / "tty" / ttyName,
             fs::path(sysRoot()) / "class" / "tty" / ttyName);
    makeLink("/dev/null", fs::path(devRoot()) / ttyName);
    ttyNames_.insert(ttyName);
}

}  // namespace vesksim
