#pragma once
// The application object: the program's title, Qt's own dialogs in Russian, and the last stop for an
// exception that escapes an event handler.

#include "message_presenter.h"
#include "window_texts.h"

#include <QApplication>
#include <QTranslator>

using window_texts::application_title;

class PanelApplication : public QApplication {
    Q_OBJECT
public:
    PanelApplication(int &argc, char **argv);

    // Delivers the event; an exception escaping its handler is shown in an error box and the program goes on.
    bool notify(QObject *receiver, QEvent *event) override;

    void set_message_presenter(MessagePresenter presenter);
    // The error box with the title as caption; a thrown object that is not a std::exception shows an empty text.
    void show_exception(const QString &text);

private:
    QTranslator qt_translator_;
    MessagePresenter presenter_;
};
