// Linux device list: the USB serial ports found under sysfs.
//
// /sys/class/tty/<name> is a link into the device tree; a tty that belongs to a USB interface
// has a `device` link to that interface (e.g. .../usb1/1-2/1-2:1.0), and the nearest directory
// above it that holds `idVendor` is the USB device with its ids. Ttys without such a directory
// (serial ports on the mainboard, virtual consoles) are not USB devices and are not listed.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace vesk {

namespace {

std::mutex rootsMutex;

// Never destroyed: the monitor thread may still be walking the device list while the host's
// process runs its static destructors at exit.
struct DeviceRoots {
    std::string sys = "/sys";  // rootsMutex
    std::string dev = "/dev";  // rootsMutex
};
DeviceRoots& roots() {
    static DeviceRoots* const instance = new DeviceRoots;
    return *instance;
}

bool readHexFile(const std::string& path, unsigned& value) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text)) return false;
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str()) return false;
    value = static_cast<unsigned>(parsed);
    return true;
}

bool exists(const std::string& path) {
    std::ifstream in(path);
    return in.good();
}

std::string canonical(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return {};
    return resolved;
}

}  // namespace

void platformSetDeviceRoots(const char* sys, const char* dev) {
    std::lock_guard<std::mutex> guard(rootsMutex);
    roots().sys = sys != nullptr ? sys : "/sys";
    roots().dev = dev != nullptr ? dev : "/dev";
}

bool platformListDevices(std::vector<PlatformDevice>& devices) {
    std::string sys, dev;
    {
        std::lock_guard<std::mutex> guard(rootsMutex);
        sys = roots().sys;
        dev = roots().dev;
    }
    devices.clear();
    const std::string classDir = sys + "/class/tty";
    DIR* dir = ::opendir(classDir.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());

    const std::string top = canonical(sys);
    for (const std::string& name : names) {
        std::string at = canonical(classDir + "/" + name + "/device");
        if (at.empty() || top.empty()) continue;
        // Walk up to the USB device, never above the root of the tree.
        while (at.size() > top.size() && at.compare(0, top.size(), top) == 0) {
            if (exists(at + "/idVendor")) break;
            at.erase(at.find_last_of('/'));
        }
        unsigned vendor = 0, product = 0, revision = 0;
        if (at.size() <= top.size() || !readHexFile(at + "/idVendor", vendor) ||
            !readHexFile(at + "/idProduct", product)) {
            continue;
        }
        readHexFile(at + "/bcdDevice", revision);
        char id[64];
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X&REV_%04X", vendor & 0xFFFFu,
                      product & 0xFFFFu, revision & 0xFFFFu);
        PlatformDevice device;
        device.hardwareId = id;
        device.portName = dev + "/" + name;
        devices.push_back(std::move(device));
    }
    return true;
}

}  // namespace vesk
