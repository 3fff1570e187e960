#include "system_ports_windows.h"

#include "wide_text.h"

// clang-format off
#include <windows.h>
#include <initguid.h> // before devguid.h: GUID_DEVCLASS_PORTS is defined here, not only declared
#include <devguid.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cwchar>
#include <memory>
#include <tuple>
#include <type_traits>

namespace tonalit {

namespace {

struct DeviceListCloser {
    void operator()(void *list) const { SetupDiDestroyDeviceInfoList(static_cast<HDEVINFO>(list)); }
};

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// A string property of the device; empty when its driver gives none.
std::string device_property(HDEVINFO list, SP_DEVINFO_DATA &device, DWORD property) {
    DWORD type = 0, size = 0;
    SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(list, &device, property, &type, reinterpret_cast<BYTE *>(value.data()), size,
                                           nullptr) ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    value.resize(std::wcslen(value.c_str()));
    return utf8_from_wide(value);
}

// The name the device's port opens under, "COM5", from its registry key; empty when it has none.
std::string port_name(HDEVINFO list, SP_DEVINFO_DATA &device) {
    const HKEY raw = SetupDiOpenDevRegKey(list, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (raw == INVALID_HANDLE_VALUE || raw == nullptr)
        return {};
    const Key key(raw);
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.get(), L"PortName", nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ ||
        size == 0)
        return {};
    // The value need not end with its terminator: one more character is kept for it.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key.get(), L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(value.data()), &size) !=
        ERROR_SUCCESS)
        return {};
    value.resize(std::wcslen(value.c_str()));
    return utf8_from_wide(value);
}

// "COM12" sorts after "COM3": the letters, then the number after them.
std::tuple<std::string, unsigned long, std::string> name_order(const std::string &name) {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
        --digits;
    const std::string number = name.substr(digits, 9);
    return {name.substr(0, digits), number.empty() ? 0 : std::stoul(number), name};
}

} // namespace

std::vector<SystemPort> system_ports_windows() {
    std::vector<SystemPort> ports;
    const HDEVINFO raw = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (raw == INVALID_HANDLE_VALUE)
        return ports;
    const std::unique_ptr<void, DeviceListCloser> list(raw);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(raw, i, &device); ++i) {
        const std::string name = port_name(raw, device);
        if (name.empty() || name.compare(0, 3, "LPT") == 0)
            continue;
        std::string description = device_property(raw, device, SPDRP_FRIENDLYNAME);
        if (description.empty())
            description = device_property(raw, device, SPDRP_DEVICEDESC);
        ports.push_back({name, "\\\\.\\" + name, description, device_property(raw, device, SPDRP_MFG)});
    }
    std::sort(ports.begin(), ports.end(),
              [](const SystemPort &a, const SystemPort &b) { return name_order(a.name) < name_order(b.name); });
    return ports;
}

} // namespace tonalit
