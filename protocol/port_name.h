#pragma once
// How a port name typed or chosen in the panel becomes the name the serial library opens.

#include <string>

namespace tonalit {

enum class PortPlatform { linux_like, windows };

#ifdef _WIN32
constexpr PortPlatform host_port_platform = PortPlatform::windows;
#else
constexpr PortPlatform host_port_platform = PortPlatform::linux_like;
#endif

// The 1..15 character rule applies to the name as typed.
bool port_name_acceptable(const std::string &typed);

// "COMn" (n >= 1) opens /dev/ttyS(n-1) on Linux and \\.\COMn on Windows; any other name is used as typed.
std::string system_port_name(const std::string &typed, PortPlatform platform = host_port_platform);

} // namespace tonalit
