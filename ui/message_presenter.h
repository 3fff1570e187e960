#pragma once
// Every message box of the panel goes through one presenter, so tests can answer it without a modal loop.

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

using MessagePresenter = std::function<void(QMessageBox::Icon icon, const QString &caption, const QString &text)>;

// The operator's presenter: a modal box with one OK button, owned by parent (none when null).
MessagePresenter modal_message_box(QWidget *parent);
