// A window that shows what a packaged Qt program found at run time: the style, the translation of Qt's own
// dialog buttons and where Qt looked for it. --screenshot FILE saves the window and exits; --version prints
// one line and exits (a GUI program's output reaches a file it is redirected to).
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QStyle>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--version") {
            std::printf("packaging-check 1.0\n");
            return 0;
        }
    }
    QApplication app(argc, argv);
    QTranslator qt_translator;
    const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const bool translated = qt_translator.load(QStringLiteral("qtbase_ru"), translations);
    if (translated)
        QApplication::installTranslator(&qt_translator);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Проверка сборки для Windows"));
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Тоналит-9: окно Qt под Windows"), &window));
    layout->addWidget(new QLabel(QStringLiteral("Стиль: %1").arg(QApplication::style()->name()), &window));
    layout->addWidget(
        new QLabel(QStringLiteral("Перевод Qt: %1 (%2)")
                       .arg(translated ? QStringLiteral("загружен") : QStringLiteral("не найден"), translations),
                   &window));
    layout->addWidget(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &window));
    window.show();

    const QStringList args = QApplication::arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--screenshot"));
    if (at >= 0 && at + 1 < args.size()) {
        const QString file = args.at(at + 1);
        QTimer::singleShot(500, &window, [&window, file] {
            const bool saved = window.grab().save(file, "PNG");
            std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(file));
            QApplication::exit(saved ? 0 : 1);
        });
    }
    return QApplication::exec();
}
