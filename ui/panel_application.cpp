#include "panel_application.h"

#include "platform_setup.h"

#include <QFont>
#include <QIcon>
#include <QLibraryInfo>

#include <cstdlib>
#include <exception>
#include <string>

namespace {

// The application's argc, once the platform is prepared (the runtime folder on Linux): QApplication reads it
// as it starts.
int &after_platform_start(int &argc) {
    prepare_platform_start();
    return argc;
}

} // namespace

PanelApplication::PanelApplication(int &argc, char **argv)
    : QApplication(after_platform_start(argc), argv), presenter_(modal_message_box(nullptr)) {
    setApplicationDisplayName(QString::fromUtf8(application_title));
    // Every window shows the icon of the menu entry; the installed theme's one where there is one.
    setWindowIcon(
        QIcon::fromTheme(QStringLiteral("tonalit-panel"), QIcon(QStringLiteral(":/icons/tonalit-panel.png"))));
    // The windows are laid out for Tahoma 8 pt. Where it is missing, DejaVu Sans Condensed stands in for it
    // (the package depends on fonts-dejavu-extra, which has it), so the window has the same size and the same
    // room for its texts on every desktop, whatever other fonts are installed, rather than whichever family of
    // the list happens to be there. Without it, the families after it, of about its width, keep the captions
    // inside their buttons.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("Arial"), QStringLiteral("Nimbus Sans"), QStringLiteral("Verdana")});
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
