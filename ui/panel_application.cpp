#include "panel_application.h"

#include <QDir>
#include <QFont>
#include <QIcon>
#include <QLibraryInfo>

#include <cstdlib>
#include <exception>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Qt keeps its runtime files in XDG_RUNTIME_DIR, which a desktop session sets. Without one (root at a
// console, ssh, cron, a container) Qt takes TMPDIR/runtime-USER and warns about it on every start; the
// panel sets the same folder first, made or found as Qt would accept it (a folder of the user's own, 0700),
// so the start is quiet. A folder of that name that is not the user's is left alone, and Qt says so.
void provide_runtime_folder() {
    const char *set = std::getenv("XDG_RUNTIME_DIR");
    if (set != nullptr && *set != '\0')
        return;
    const uid_t uid = geteuid();
    const passwd *user = getpwuid(uid);
    const std::string folder = QDir::tempPath().toStdString() + "/runtime-" +
                               (user != nullptr ? std::string(user->pw_name) : std::to_string(uid));
    ::mkdir(folder.c_str(), 0700);
    struct stat found {};
    if (::lstat(folder.c_str(), &found) != 0 || !S_ISDIR(found.st_mode) || found.st_uid != uid)
        return;
    if ((found.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return;
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

// The application's argc, once the runtime folder is provided: QApplication reads it as it starts.
int &after_runtime_folder(int &argc) {
    provide_runtime_folder();
    return argc;
}

} // namespace

PanelApplication::PanelApplication(int &argc, char **argv)
    : QApplication(after_runtime_folder(argc), argv), presenter_(modal_message_box(nullptr)) {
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
