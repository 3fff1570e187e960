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
    using Question = std::function<bool(const QString &text, const QString &caption)>; // true for Да

    UploadDialogView(TForm2 &dialog, QLabel &rate_label, Notice notice, Question question);

    // An upload into the slot begins: the progress line starts empty. Its time left is measured on a clock
    // of its own, so the line never shifts the readings of the upload's rate.
    void begin(int slot);

    void set_caption(const std::string &caption) override;
    void set_progress_max(int bytes) override;
    void set_progress(int bytes) override;
    void set_rate_text(const std::string &text) override;
    void show_message(const std::string &text, const std::string &caption) override;
    bool ask_yes_no(const std::string &text, const std::string &caption) override;
    void begin_send() override;

private:
    TForm2 &dialog_;
    QLabel &rate_label_;
    Notice notice_;
    Question question_;
    int slot_ = 0;
    std::optional<tonalit::UploadProgress> progress_;
};
