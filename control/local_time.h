#pragma once
// The local calendar time of a moment, on POSIX systems and on Windows alike.

#include <chrono>
#include <ctime>

namespace tonalit {

inline std::tm local_time(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &seconds);
#else
    localtime_r(&seconds, &parts);
#endif
    return parts;
}

} // namespace tonalit
