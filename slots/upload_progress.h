#pragma once
// The upload dialog's line under the bar: which slot, the bytes sent of the total, the percent and the
// time left at the rate of the sending so far.

#include "tick_clock.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tonalit {

// "Слот 3 · 48 000 из 70 001 байт · 69 % · осталось 4 с"; without the time left while it is unknown.
std::string upload_progress_text(int slot, std::int64_t sent, std::int64_t total, std::optional<int> seconds_left);

// The rate is measured from the first progress report, so the erase's wait before it does not count.
class UploadProgress {
public:
    UploadProgress(int slot, std::int64_t total) : slot_(slot), total_(total) {}
    std::string text(std::int64_t sent, std::uint32_t now_ms);

private:
    int slot_;
    std::int64_t total_;
    std::optional<std::uint32_t> first_ms_;
    std::int64_t first_sent_ = 0;
};

} // namespace tonalit
