#pragma once
// The upload's progress dialog Form2: a progress bar and "Отмена". It is not modal, stays on top and
// is centred on the main window when shown.

#include <QDialog>

#include <memory>

namespace Ui {
class TForm2;
}

class TForm2 : public QDialog {
    Q_OBJECT
public:
    // parent: the main window, which the dialog is centred on.
    explicit TForm2(QWidget *parent = nullptr);
    ~TForm2() override;

private:
    std::unique_ptr<Ui::TForm2> ui;
};
