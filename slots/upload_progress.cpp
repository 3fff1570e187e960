#include "upload_progress.h"

#include "number_text.h"

namespace tonalit {

std::string upload_progress_text(int slot, std::int64_t sent, std::int64_t total, std::optional<int> seconds_left) {
    const std::int64_t percent = total > 0 ? sent * 100 / total : 100;
    std::string text = "Слот " + std::to_string(slot) + " · " + grouped_number(sent) + " из " + grouped_number(total) +
                       " байт · " + std::to_string(percent) + " %";
    if (seconds_left)
        text += " · осталось " + std::to_string(*seconds_left) + " с";
    return text;
}

std::string UploadProgress::text(std::int64_t sent, std::uint32_t now_ms) {
    if (!first_ms_) {
        first_ms_ = now_ms;
        first_sent_ = sent;
    }
    std::optional<int> left;
    const std::uint32_t elapsed = now_ms - *first_ms_; // wraps as the tick count does
    const std::int64_t measured = sent - first_sent_;
    if (sent >= total_)
        left = 0;
    else if (elapsed > 0 && measured > 0)
        left = static_cast<int>(((total_ - sent) * static_cast<std::int64_t>(elapsed) + measured * 1000 - 1) /
                                (measured * 1000));
    return upload_progress_text(slot_, sent, total_, left);
}

} // namespace tonalit
