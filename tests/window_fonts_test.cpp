// The main window under each common set of Debian's desktop fonts: it opens with its client area at 741 × 428
// and no control's text is cut, on every page, with the status of a device whose values are the widest; nor in
// the upload's progress dialog with its longest line, nor in the device search.
// Each set is a fontconfig file made for the run: the suite's own (FONTCONFIG_FILE, the DejaVu families) with
// the folders of the set's packages added, or some of DejaVu's files taken away. Qt reads fontconfig once per
// process, so each set runs in a process of its own: this program started again with --font-set.
// With TONALIT_FONT_SHOTS=FOLDER in the environment each run also saves a picture of every page there.

#include "panel_application.h"
#include "registers.h"
#include "sim_device.h"
#include "device_search_dialog.h"
#include "tform1.h"
#include "tform2.h"
#include "upload.h"
#include "upload_progress.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const QSize client_area(741, 428);

// The folders of the font packages the sets add; scripts/install-deps installs them.
const QStringList urw_base35 = {QStringLiteral("/usr/share/fonts/opentype/urw-base35"),
                                QStringLiteral("/usr/share/fonts/type1/urw-base35")};
const QStringList noto = {QStringLiteral("/usr/share/fonts/truetype/noto")};
const QStringList liberation2 = {QStringLiteral("/usr/share/fonts/truetype/liberation2")};
// fonts-dejavu-extra's files among DejaVu's (the condensed, light and serif-condensed faces): a desktop with
// fonts-dejavu-core alone lacks them.
const QStringList dejavu_extra = {QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed*"),
                                  QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSerifCondensed*"),
                                  QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans-ExtraLight*"),
                                  QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre*")};

// --- one set, in its own process ------------------------------------------------------------------------

// What of a control's text does not fit the room the style gives it, as "name: why"; empty when it fits.
QString cut_text(const QString &name, const QFontMetrics &metrics, const QString &text, const QRect &room) {
    if (text.isEmpty())
        return QString();
    const QSize needed = metrics.size(Qt::TextSingleLine | Qt::TextShowMnemonic, text);
    if (needed.width() <= room.width() && metrics.height() <= room.height())
        return QString();
    return QStringLiteral("%1: \"%2\" needs %3 × %4, has %5 × %6")
        .arg(name, text)
        .arg(needed.width())
        .arg(metrics.height())
        .arg(room.width())
        .arg(room.height());
}

// Every cut text among the visible controls of the window's current page and its bars.
QStringList cut_controls(QWidget &form) {
    QStringList cut;
    const auto add = [&cut](const QString &problem) {
        if (!problem.isEmpty())
            cut << problem;
    };
    for (QWidget *widget : form.findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(&form))
            continue;
        const QString name = widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                            : widget->objectName();
        if (!widget->objectName().startsWith(QLatin1String("qt_")) && !widget->objectName().isEmpty() &&
            !widget->parentWidget()->rect().contains(widget->geometry()))
            cut << name + QStringLiteral(" reaches out of ") + widget->parentWidget()->objectName();
        const QFontMetrics metrics = widget->fontMetrics();
        QStyle *style = widget->style();
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            if (!label->wordWrap())
                add(cut_text(name, metrics, label->text(), label->contentsRect()));
        } else if (auto *check = qobject_cast<QCheckBox *>(widget)) {
            QStyleOptionButton option;
            option.initFrom(check);
            option.text = check->text();
            add(cut_text(name, metrics, check->text(), style->subElementRect(QStyle::SE_CheckBoxContents, &option, check)));
        } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            add(cut_text(name, metrics, button->text(),
                         style->subElementRect(QStyle::SE_PushButtonContents, &option, button)));
        } else if (auto *box = qobject_cast<QComboBox *>(widget)) {
            QStyleOptionComboBox option;
            option.initFrom(box);
            option.editable = box->isEditable();
            const QRect field = style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
            // The port box's own items COM1…COM9 must fit; a path typed or found (a by-id name is 60
            // characters) may be longer than any box, and the box shows it whole in its tooltip and list.
            const bool port_box = box->inherits("PortComboBox");
            const int items = port_box ? std::min(box->count(), 9) : box->count();
            for (int i = 0; i < items; ++i)
                add(cut_text(name, metrics, box->itemText(i), field.adjusted(0, 0, -4, 0)));
            if (!port_box)
                add(cut_text(name, metrics, box->currentText(), field.adjusted(0, 0, -4, 0)));
        } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
            if (qobject_cast<QComboBox *>(edit->parentWidget()) == nullptr)
                add(cut_text(name, metrics, edit->text(), edit->contentsRect().adjusted(2, 1, -2, -1)));
        } else if (auto *group = qobject_cast<QGroupBox *>(widget)) {
            QStyleOptionGroupBox option;
            option.initFrom(group);
            option.text = group->title();
            option.subControls = QStyle::SC_GroupBoxLabel;
            option.lineWidth = 1;
            const QRect title = style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
            add(cut_text(name, metrics, group->title(), title.intersected(group->rect())));
        } else if (auto *tabs = qobject_cast<QTabBar *>(widget)) {
            // A tab's text within its rectangle, less the style's padding on each side.
            const int padding = style->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, tabs) / 2;
            for (int i = 0; i < tabs->count(); ++i) {
                const QRect tab = tabs->tabRect(i);
                if (!tabs->rect().contains(tab))
                    cut << QStringLiteral("tab \"%1\" reaches out of its bar").arg(tabs->tabText(i));
                add(cut_text(QStringLiteral("tab"), metrics, tabs->tabText(i), tab.adjusted(padding, 0, -padding, 0)));
            }
        } else if (auto *header = qobject_cast<QHeaderView *>(widget)) {
            const QAbstractItemModel *model = header->model();
            for (int i = 0; model != nullptr && i < header->count(); ++i) {
                const QString text = model->headerData(i, header->orientation()).toString();
                const int margin = style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
                const QRect room(0, 0, header->sectionSize(i) - 2 * margin, header->height());
                add(cut_text(name + QStringLiteral(" column ") + QString::number(i), header->fontMetrics(), text, room));
            }
        }
    }
    return cut;
}

// Opens the window under this process's fonts, connected to a device whose status values are the widest,
// and prints what is wrong, one line each; the exit code is the number of lines.
int run_font_set(int argc, char **argv, const QString &expected_family, const QString &missing_family) {
    PanelApplication app(argc, argv);
    QStringList wrong;
    if (!expected_family.isEmpty() && !QFontDatabase::hasFamily(expected_family))
        wrong << QStringLiteral("the set's family %1 is not there: the font set is not in effect").arg(expected_family);
    if (!missing_family.isEmpty() && QFontDatabase::hasFamily(missing_family))
        wrong << QStringLiteral("the family %1 is there, though the set takes it away").arg(missing_family);

    tonalit::sim::Device device{tonalit::sim::Options{}};
    device.set_reg(tonalit::reg_volume, 65535);
    device.set_reg(tonalit::reg_temp, 65535);
    device.set_reg(tonalit::reg_state, 65535);
    TForm1 form;
    form.set_message_presenter([&wrong](QMessageBox::Icon, const QString &, const QString &text) {
        wrong << QStringLiteral("a box came up: ") + text;
    });
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        wrong << QStringLiteral("the window was not shown");
    const QSize opened = form.size();
    std::printf("font set: the form's font is %s %.1f pt; the application's %s\n",
                qUtf8Printable(QFontInfo(form.font()).family()), QFontInfo(form.font()).pointSizeF(),
                qUtf8Printable(QFontInfo(QApplication::font()).family()));

    form.set_port_text(QString::fromStdString(device.port()));
    form.Button1Click();
    form.wait_for_device();
    form.findChild<QTimer *>(QStringLiteral("Timer1"))->stop();
    form.Timer1Timer();
    form.wait_for_device();
    form.findChild<QLabel *>(QStringLiteral("Label3"))->setText(QString::fromStdString(tonalit::summary_text(2400000, 3600000)));
    QCoreApplication::processEvents();

    if (opened != client_area || form.size() != client_area)
        wrong << QStringLiteral("the window opens at %1 × %2 and stands at %3 × %4, not %5 × %6")
                     .arg(opened.width())
                     .arg(opened.height())
                     .arg(form.width())
                     .arg(form.height())
                     .arg(client_area.width())
                     .arg(client_area.height());
    auto *pages = form.findChild<QTabWidget *>(QStringLiteral("PageControl1"));
    const QString shots = qEnvironmentVariable("TONALIT_FONT_SHOTS");
    const QString set_name = qEnvironmentVariable("TONALIT_FONT_SET");
    for (int page = 0; page < pages->count(); ++page) {
        pages->setCurrentIndex(page);
        QCoreApplication::processEvents();
        for (const QString &problem : cut_controls(form))
            wrong << QStringLiteral("page %1: %2").arg(pages->tabText(page), problem);
        if (!shots.isEmpty())
            form.grab().save(QDir(shots).filePath(QStringLiteral("%1-page%2.png").arg(set_name).arg(page)));
    }

    // The progress dialog with the line of a file of 1 MB at 9600 bit/s (an announcement is a few hundred kB;
    // from about 10 MB on the line is longer than the dialog), and the search dialog.
    TForm2 &progress = *form.progress_dialog();
    progress.set_progress_line(QString::fromStdString(
        tonalit::upload_progress_text(7, 999000, 999999, 1449)));
    progress.show();
    QCoreApplication::processEvents();
    for (const QString &problem : cut_controls(progress))
        wrong << QStringLiteral("progress dialog: ") + problem;
    if (!shots.isEmpty())
        progress.grab().save(QDir(shots).filePath(set_name + QStringLiteral("-progress.png")));
    progress.hide();
    bool searched = false;
    QTimer::singleShot(0, &form, [&] {
        if (DeviceSearchDialog *search = form.search_dialog()) {
            searched = true;
            for (const QString &problem : cut_controls(*search))
                wrong << QStringLiteral("search dialog: ") + problem;
            if (!shots.isEmpty())
                search->grab().save(QDir(shots).filePath(set_name + QStringLiteral("-search.png")));
            search->reject();
        }
    });
    form.search_bClick();
    if (!searched)
        wrong << QStringLiteral("the search dialog did not open");

    for (const QString &line : wrong)
        std::printf("%s\n", qUtf8Printable(line));
    std::fflush(stdout);
    return static_cast<int>(wrong.size());
}

} // namespace

// --- the table of sets ------------------------------------------------------------------------------------

class WindowFontsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void opensWholeUnderEachFontSet_data();
    void opensWholeUnderEachFontSet();
};

void WindowFontsTest::opensWholeUnderEachFontSet_data() {
    QTest::addColumn<QStringList>("folders");  // added to the suite's DejaVu folder
    QTest::addColumn<QStringList>("rejected"); // DejaVu's files taken away
    QTest::addColumn<QString>("family");       // a family of the set, to show it is in effect
    QTest::addColumn<QString>("missing");      // a family the set takes away

    const QString condensed = QStringLiteral("DejaVu Sans Condensed");
    QTest::newRow("bare") << QStringList() << QStringList() << condensed << QString();
    QTest::newRow("urw-base35") << urw_base35 << QStringList() << QStringLiteral("Nimbus Sans") << QString();
    QTest::newRow("noto") << noto << QStringList() << QStringLiteral("Noto Sans Mono") << QString();
    QTest::newRow("liberation2") << liberation2 << QStringList() << QStringLiteral("Liberation Sans") << QString();
    QTest::newRow("all") << urw_base35 + noto + liberation2 << QStringList() << QStringLiteral("Noto Sans")
                         << QString();
    // Without fonts-dejavu-extra (the package depends on it; a build from source may lack it), with one of the
    // others: the families after DejaVu Sans Condensed stand in. DejaVu Sans alone, wider still, cuts the
    // progress dialog's line of a large file.
    QTest::newRow("dejavu-core+urw-base35") << urw_base35 << dejavu_extra << QStringLiteral("Nimbus Sans")
                                            << condensed;
    QTest::newRow("dejavu-core+noto") << noto << dejavu_extra << QStringLiteral("Noto Sans") << condensed;
    QTest::newRow("dejavu-core+liberation2") << liberation2 << dejavu_extra << QStringLiteral("Liberation Sans")
                                             << condensed;
}

void WindowFontsTest::opensWholeUnderEachFontSet() {
    QFETCH(QStringList, folders);
    QFETCH(QStringList, rejected);
    QFETCH(QString, family);
    QFETCH(QString, missing);
    const QString suite_fonts = qEnvironmentVariable("FONTCONFIG_FILE");
    QVERIFY2(!suite_fonts.isEmpty(), "FONTCONFIG_FILE names no fonts file: run the test through ctest");
    for (const QString &folder : folders)
        QVERIFY2(QDir(folder).exists(),
                 qPrintable(folder + QStringLiteral(" is missing: scripts/install-deps installs the font packages")));

    QTemporaryDir work;
    QVERIFY(work.isValid());
    QString conf = QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                                  "<fontconfig>\n  <include ignore_missing=\"no\">%1</include>\n")
                       .arg(suite_fonts.toHtmlEscaped());
    for (const QString &folder : folders)
        conf += QStringLiteral("  <dir>%1</dir>\n").arg(folder.toHtmlEscaped());
    if (!rejected.isEmpty()) {
        conf += QStringLiteral("  <selectfont><rejectfont>\n");
        for (const QString &glob : rejected)
            conf += QStringLiteral("    <glob>%1</glob>\n").arg(glob.toHtmlEscaped());
        conf += QStringLiteral("  </rejectfont></selectfont>\n");
    }
    conf += QStringLiteral("</fontconfig>\n");
    QFile file(work.filePath(QStringLiteral("fonts.conf")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(conf.toUtf8());
    file.close();

    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FONTCONFIG_FILE"), file.fileName());
    env.insert(QStringLiteral("TONALIT_FONT_SET"), QString::fromLatin1(QTest::currentDataTag()));
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--font-set"), family, missing, QStringLiteral("-platform"), QStringLiteral("offscreen")});
    QVERIFY(run.waitForFinished(60000));
    const QString output = QString::fromUtf8(run.readAll());
    qInfo("%s", qUtf8Printable(output.trimmed()));
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, qPrintable(output));
}

int main(int argc, char **argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--font-set") == 0)
        return run_font_set(argc, argv, QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]));
    QCoreApplication app(argc, argv);
    WindowFontsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_fonts_test.moc"
