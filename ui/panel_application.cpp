#include "panel_application.h"

#include <QFont>
#include <QIcon>
#include <QLibraryInfo>

#include <exception>

PanelApplication::PanelApplication(int &argc, char **argv)
    : QApplication(argc, argv), presenter_(modal_message_box(nullptr)) {
    setApplicationDisplayName(QString::fromUtf8(application_title));
    // Every window shows the icon of the menu entry; the installed theme's one where there is one.
    setWindowIcon(
        QIcon::fromTheme(QStringLiteral("tonalit-panel"), QIcon(QStringLiteral(":/icons/tonalit-panel.png"))));
    // The windows are laid out for Tahoma; where it is missing, a family of about its width keeps the
    // captions inside their buttons.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("Verdana"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans Condensed")});
    // The buttons and texts of Qt's standard dialogs; without the file they stay in English.
    if (qt_translator_.load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(&qt_translator_);
}

bool PanelApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        show_exception(QString::fromUtf8(error.what()));
    } catch (...) {
        show_exception(QString());
    }
    return false;
}

void PanelApplication::set_message_presenter(MessagePresenter presenter) { presenter_ = std::move(presenter); }

void PanelApplication::show_exception(const QString &text) {
    presenter_(QMessageBox::Critical, QString::fromUtf8(application_title), text);
}
