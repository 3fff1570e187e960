#pragma once
// The upload as the operator sees it: the progress dialog's caption and bar, the rate and summary in
// the main window's Label3, the progress line, and the upload's boxes, which carry no icon.

#include "upload.h"
#include "upload_progress.h"

#include <QString>

#include <functional>
#include <optional>

class QLabel;
class TForm2;

class UploadDialogView : public tonalit::UploadView {
public:
    using Notice = std::function<void(const QString &text, const QString &caption)>;

    // slot and clock: for the progress line under the bar.
    UploadDialogView(TForm2 &dialog, QLabel &rate_label, Notice notice, int slot, tonalit::TickClock clock);

    void set_caption(const std::string &caption) override;
    void set_progress_max(int bytes) override;
    void set_progress(int bytes) override;
    void set_rate_text(const std::string &text) override;
    void show_message(const std::string &text, const std::string &caption) override;

private:
    TForm2 &dialog_;
    QLabel &rate_label_;
    Notice notice_;
    int slot_;
    tonalit::TickClock clock_;
    std::optional<tonalit::UploadProgress> progress_;
};
