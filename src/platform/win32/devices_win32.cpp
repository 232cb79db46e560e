// Windows device list: the present USB devices from the device-setup interface, with their first
// hardware id and their friendly name. The port name is left to the portable code, which parses
// "(COMn)" out of the friendly name.
//
// Properties are UTF-16 (a hardware id is a list of zero-terminated texts). They are read twice,
// once for the size and once into a block of that size, and narrowed to their low bytes up to the
// first zero unit: ids and port names are ASCII, and a list yields its first entry only.
#include <windows.h>
// windows.h first: setupapi.h and objbase.h build on its types.
#include <objbase.h>
#include <setupapi.h>

#include <cstdlib>

#include "platform/platform.h"

namespace vesk {

namespace {

// GUID_DEVINTERFACE_USB_DEVICE, {A5DCBF10-6530-11D2-901F-00C04FB951ED}: every USB device.
constexpr GUID kUsbDeviceInterface = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// A bound on one walk, far above any real machine.
constexpr DWORD kMaxDevicesListed = 10'000'000;

enum class Property { Read, Missing, NoMemory };

Property readTextProperty(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property, std::string& text) {
    text.clear();
    DWORD bytes = 0;
    SetupDiGetDeviceRegistryPropertyW(set, &info, property, nullptr, nullptr, 0, &bytes);
    if (bytes < sizeof(wchar_t)) return Property::Missing;
    auto* block = static_cast<BYTE*>(std::malloc(bytes));
    if (block == nullptr) return Property::NoMemory;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &info, property, nullptr, block, bytes, nullptr)) {
        std::free(block);
        return Property::Missing;
    }
    const size_t units = bytes / sizeof(wchar_t);
    for (size_t i = 0; i < units; ++i) {
        // Little-endian UTF-16: the low byte comes first.
        const BYTE low = block[2 * i];
        const BYTE high = block[2 * i + 1];
        if (low == 0 && high == 0) break;
        text.push_back(static_cast<char>(low));
    }
    std::free(block);
    return Property::Read;
}

}  // namespace

bool platformListDevices(std::vector<PlatformDevice>& devices) {
    devices.clear();
    HDEVINFO set = SetupDiGetClassDevsW(&kUsbDeviceInterface, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool listed = true;
    for (DWORD index = 0; index < kMaxDevicesListed; ++index) {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kUsbDeviceInterface, index,
                                         &interfaceData)) {
            break;  // the end of the list
        }
        PlatformDevice device;
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (SetupDiEnumDeviceInfo(set, index, &info)) {
            if (readTextProperty(set, info, SPDRP_HARDWAREID, device.hardwareId) ==
                    Property::NoMemory ||
                readTextProperty(set, info, SPDRP_FRIENDLYNAME, device.friendlyName) ==
                    Property::NoMemory) {
                listed = false;
                break;
            }
        }
        devices.push_back(std::move(device));
    }
    SetupDiDestroyDeviceInfoList(set);
    if (!listed) devices.clear();
    return listed;
}

void platformSetDeviceRoots(const char* /*sysRoot*/, const char* /*devRoot*/) {}

char* platformAllocTaskText(size_t bytes) {
    return static_cast<char*>(CoTaskMemAlloc(bytes));
}

}  // namespace vesk
