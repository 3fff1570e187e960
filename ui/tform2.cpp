#include "tform2.h"

#include "ui_tform2.h"

TForm2::TForm2(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      ui(std::make_unique<Ui::TForm2>()) {
    ui->setupUi(this);
    setFixedSize(size());
}

TForm2::~TForm2() = default;
