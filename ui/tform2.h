#pragma once
// The upload's progress dialog Form2: a progress bar, the progress line under it and "Отмена". It is not modal, stays
// on top and is centred on the main window when shown.

#include <QDialog>

#include <memory>

namespace Ui {
class TForm2;
}

class TForm2 : public QDialog {
    Q_OBJECT
public:
    // parent: the main window, which the dialog is centred on.
    explicit TForm2(QWidget *parent);
    ~TForm2() override;

    // pg's range runs from 0 to the file's size (to 1 for an empty file, so that the bar shows empty).
    void set_progress_max(int bytes);
    void set_progress(int bytes);
    // The line under the bar: slot, bytes of the total, percent, time left.
    void set_progress_line(const QString &text);
    QString progress_line() const;

    // A send of the file begins: the dialog is shown with "Отмена" ready.
    void begin_send();
    // "Отмена": emits cancel_requested, the cancel of the upload the dialog shows. The dialog stays until that
    // upload has taken the cancel in and ended; "Отмена" does nothing more until the next send.
    void Button1Click();

    // Esc and the window system's close request do nothing: the dialog has no close box, and hiding it
    // while the upload goes on would leave the operator without its only control.
    void reject() override;

Q_SIGNALS:
    // The operator pressed "Отмена" for the send the dialog shows.
    void cancel_requested();

private:
    std::unique_ptr<Ui::TForm2> ui;
};
