#include "message_presenter.h"

#include <QPointer>

MessagePresenter modal_message_box(QWidget *parent) {
    QPointer<QWidget> owner(parent);
    return [owner](QMessageBox::Icon icon, const QString &caption, const QString &text,
                   QMessageBox::StandardButtons buttons) {
        QMessageBox box(icon, caption, text, buttons, owner.data());
        return static_cast<QMessageBox::StandardButton>(box.exec());
    };
}
