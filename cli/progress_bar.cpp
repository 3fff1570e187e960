#include "progress_bar.h"

#include "cli_texts.h"

namespace tonalit::cli {

namespace {

constexpr int bar_width = 30;

} // namespace

void ProgressBar::start(int address) {
    address_ = address;
    caption_.clear();
    rate_.clear();
    max_ = done_ = 0;
    drawn_permille_ = -1;
}

void ProgressBar::clear() {
    if (!shown_)
        return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    shown_ = false;
}

void ProgressBar::set_caption(const std::string &caption) {
    caption_ = caption;
    drawn_permille_ = -1;
    draw();
}

void ProgressBar::set_progress_max(int bytes) { max_ = bytes; }

void ProgressBar::set_progress(int bytes) {
    done_ = bytes;
    draw();
}

void ProgressBar::set_rate_text(const std::string &text) { rate_ = text; }

void ProgressBar::draw() {
    // An empty file is whole at once.
    const int permille = max_ > 0 ? static_cast<int>(static_cast<long long>(done_) * 1000 / max_) : 1000;
    if (permille == drawn_permille_)
        return;
    drawn_permille_ = permille;
    const int filled = permille * bar_width / 1000;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(bar_width - filled), '-');
    std::fprintf(out_, texts::progress_format, address_, caption_.c_str(), bar.c_str(), permille / 10, permille % 10,
                 done_, max_, rate_.c_str());
    std::fflush(out_);
    shown_ = true;
}

} // namespace tonalit::cli
