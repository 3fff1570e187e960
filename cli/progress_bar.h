#pragma once
// The upload's progress on a terminal: one line, redrawn in place, of the device, the dialog's caption, a bar,
// the bytes and the rate. Cleared when the upload is done, so the result line takes its place.

#include "upload.h"

#include <cstdio>
#include <string>

namespace tonalit::cli {

class ProgressBar : public UploadView {
public:
    explicit ProgressBar(std::FILE *out) : out_(out) {}
    ~ProgressBar() override { clear(); }
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    // The device the next upload goes to; a new upload starts from an empty bar.
    void start(int address);
    // Takes the line away again.
    void clear();

    void set_caption(const std::string &caption) override;
    void set_progress_max(int bytes) override;
    void set_progress(int bytes) override;
    void set_rate_text(const std::string &text) override;
    void show_message(const std::string &, const std::string &) override {}
    bool ask_yes_no(const std::string &, const std::string &) override { return false; }

private:
    void draw();

    std::FILE *out_;
    int address_ = 0;
    std::string caption_, rate_;
    int max_ = 0, done_ = 0;
    int drawn_permille_ = -1; // redrawn when the bar moves by a tenth of a percent, not at every chunk
    bool shown_ = false;
};

} // namespace tonalit::cli
