#include "upload_dialog_view.h"

#include "tform2.h"

#include <QLabel>

UploadDialogView::UploadDialogView(TForm2 &dialog, QLabel &rate_label, Notice notice, Question question)
    : dialog_(dialog), rate_label_(rate_label), notice_(std::move(notice)), question_(std::move(question)) {}

void UploadDialogView::begin(int slot) {
    slot_ = slot;
    progress_.reset();
    dialog_.set_progress_line(QString());
}

void UploadDialogView::set_caption(const std::string &caption) {
    dialog_.setWindowTitle(QString::fromStdString(caption));
}

void UploadDialogView::set_progress_max(int bytes) {
    dialog_.set_progress_max(bytes);
    progress_.emplace(slot_, bytes);
    dialog_.set_progress_line(QString::fromStdString(tonalit::upload_progress_text(slot_, 0, bytes, std::nullopt)));
}

void UploadDialogView::set_progress(int bytes) {
    dialog_.set_progress(bytes);
    if (progress_)
        dialog_.set_progress_line(QString::fromStdString(progress_->text(bytes, tonalit::tick_count())));
}

void UploadDialogView::set_rate_text(const std::string &text) { rate_label_.setText(QString::fromStdString(text)); }

void UploadDialogView::show_message(const std::string &text, const std::string &caption) {
    notice_(QString::fromStdString(text), QString::fromStdString(caption));
}

bool UploadDialogView::ask_yes_no(const std::string &text, const std::string &caption) {
    return question_(QString::fromStdString(text), QString::fromStdString(caption));
}

void UploadDialogView::begin_send() { dialog_.begin_send(); }
