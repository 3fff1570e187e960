#include "tform2.h"

#include "ui_tform2.h"

TForm2::TForm2(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      ui(std::make_unique<Ui::TForm2>()) {
    ui->setupUi(this);
    setFixedSize(size());
    connect(ui->Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
}

TForm2::~TForm2() = default;

// A bar whose range is empty shows Qt's moving busy indicator; an empty file shows an empty bar instead.
void TForm2::set_progress_max(int bytes) { ui->pg->setMaximum(bytes > 0 ? bytes : 1); }

// The bar repaints itself at once on a new value; held back, it is painted with the line under it in one pass.
void TForm2::set_progress(int bytes) {
    ui->pg->setUpdatesEnabled(false);
    ui->pg->setValue(bytes);
    ui->pg->setUpdatesEnabled(true); // schedules the repaint
}

void TForm2::set_progress_line(const QString &text) { ui->progress_l->setText(text); }

QString TForm2::progress_line() const { return ui->progress_l->text(); }

void TForm2::begin_send() {
    ui->Button1->setEnabled(true);
    show();
}

void TForm2::Button1Click() {
    ui->Button1->setEnabled(false);
    Q_EMIT cancel_requested();
}

void TForm2::reject() {}
