#include "message_presenter.h"

#include <QPointer>

MessagePresenter modal_message_box(QWidget *parent) {
    QPointer<QWidget> owner(parent);
    return [owner](QMessageBox::Icon icon, const QString &caption, const QString &text) {
        QMessageBox box(icon, caption, text, QMessageBox::Ok, owner.data());
        box.exec();
    };
}
