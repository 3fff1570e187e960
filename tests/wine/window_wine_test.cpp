// The real main window under Wine, offscreen, against the Linux tonalit-sim behind COM5 (scripts/test-windows
// starts it with --address 50 --volume 17 --temp 31 --state 3 and maps it to COM5; COM9 is not mapped): the
// connect and the status values, an upload through the window's dialog from a folder with Cyrillic letters,
// a port that does not exist, and --simulate's embedded device (RTU over TCP on 127.0.0.1). The upload's bytes are also written to window-upload.bin in the current
// folder, so that the script compares them with what the simulated device stored.

#include "embedded_device.h"
#include "tform2.h"
#include "window_driver.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTreeWidget>
#include <QtTest>

#include <vector>

using namespace tonalit;

namespace {

struct Shown {
    QMessageBox::Icon icon;
    QString caption, text;
};

constexpr int upload_slot = 3;

// 60 000 bytes of every value, with CR LF pairs and the 0x1A that ends a file read in text mode.
QByteArray upload_bytes() {
    QByteArray bytes(60000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + i / 251);
    for (int i = 0; i + 3 < bytes.size(); i += 997)
        bytes.replace(i, 3, QByteArray("\r\n\x1a", 3));
    return bytes;
}

bool write_file(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

} // namespace

class WindowWineTest : public QObject, private test::WindowDriver {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void connectsAndShowsTheStatus();
    void uploadsThroughItsDialog();
    void aPortThatDoesNotExistIsSaid();
    void connectsToTheEmbeddedDevice();

private:
    void connect_to(const QString &port);

    std::vector<Shown> shown;
    QString chooser_answer;
};

void WindowWineTest::init() {
    shown.clear();
    open_window([this](QMessageBox::Icon icon, const QString &caption, const QString &text) {
        shown.push_back({icon, caption, text});
    });
    form->set_file_chooser([this] { return chooser_answer; });
    hold_poll();
}

void WindowWineTest::cleanup() { form.reset(); }

void WindowWineTest::connect_to(const QString &port) {
    set_port(port);
    click("Button1");
}

void WindowWineTest::connectsAndShowsTheStatus() {
    connect_to(QStringLiteral("COM5"));
    QVERIFY(form->panel_state().link.is_open());
    QCOMPARE(control<QPushButton>("Button1")->text(), QStringLiteral("Завершить сеанс"));
    tick();
    QCOMPARE(text_of("vol_l"), QStringLiteral("Громкость: 17"));
    QCOMPARE(text_of("temp_l"), QStringLiteral("Температура: 31"));
    QCOMPARE(text_of("state_l"), QStringLiteral("Код состояния: 3"));
    QVERIFY(shown.empty());
    // The disconnect gives the port back and the labels their reset texts.
    click("Button1");
    QVERIFY(!form->panel_state().link.is_open());
    QCOMPARE(text_of("vol_l"), QStringLiteral("Громкость: ..."));
}

void WindowWineTest::uploadsThroughItsDialog() {
    const QByteArray bytes = upload_bytes();
    const QString folder = QDir::current().filePath(QStringLiteral("Объявления вокзала"));
    QVERIFY(QDir().mkpath(folder));
    chooser_answer = folder + QStringLiteral("/объявление №3.bin");
    QVERIFY(write_file(chooser_answer, bytes));
    QVERIFY(write_file(QStringLiteral("window-upload.bin"), bytes));

    connect_to(QStringLiteral("COM5"));
    QVERIFY(form->panel_state().link.is_open());
    auto *lv = control<QTreeWidget>("lv");
    click("Button6");
    QCOMPARE(lv->topLevelItemCount(), slot_count);
    lv->setCurrentItem(lv->topLevelItem(upload_slot));

    click("Button5");
    QVERIFY(form->wait_for_device());

    for (const Shown &box : shown)
        qWarning("box: %s: %s", qUtf8Printable(box.caption), qUtf8Printable(box.text));
    QVERIFY(shown.empty());
    QCOMPARE(control<QLineEdit>("Edit4")->text(), chooser_answer);
    // The refresh after the upload reads the slot's size from the device.
    QCOMPARE(lv->topLevelItem(upload_slot)->text(1), QString::number(bytes.size()));
    QVERIFY(form->progress_dialog()->isHidden());
    const QString progress = form->progress_dialog()->progress_line();
    QVERIFY2(progress.endsWith(QStringLiteral(" байт · 100 % · осталось 0 с")), qPrintable(progress));
}

void WindowWineTest::aPortThatDoesNotExistIsSaid() {
    connect_to(QStringLiteral("COM9"));
    QVERIFY(!form->panel_state().link.is_open());
    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().icon, QMessageBox::Critical);
    QCOMPARE(shown.front().text.section('\n', 0, 0), QStringLiteral("Не могу открыть COM порт!"));
    const QString why = shown.front().text.section('\n', 1);
    QVERIFY2(why.startsWith(QStringLiteral("Порт COM9 (\\\\.\\COM9) не существует")), qPrintable(why));
    QCOMPARE(control<QPushButton>("Button1")->text(), QStringLiteral("Подключить"));
}

// --simulate's device as the Windows build makes it: served over TCP on 127.0.0.1, the port box given its name.
void WindowWineTest::connectsToTheEmbeddedDevice() {
    sim::EmbeddedDevice device;
    QVERIFY(device.port().rfind("rtuovertcp://127.0.0.1:", 0) == 0);
    device.device().set_slot(7, {1, 2, 3});
    connect_to(QString::fromStdString(device.port()));
    QVERIFY(form->panel_state().link.is_open());
    tick();
    QCOMPARE(text_of("vol_l"), QStringLiteral("Громкость: 12"));
    QCOMPARE(text_of("temp_l"), QStringLiteral("Температура: 25"));
    // The list, then a delete of the chosen slot: gone from the device, and the list read again says so.
    auto *lv = control<QTreeWidget>("lv");
    click("Button6");
    QCOMPARE(lv->topLevelItem(7)->text(1), QStringLiteral("3"));
    lv->setCurrentItem(lv->topLevelItem(7));
    click("Button3");
    QVERIFY(form->wait_for_device());
    QVERIFY(!device.device().slot(7));
    QCOMPARE(lv->topLevelItem(7)->text(1), QStringLiteral("Пусто"));
    QVERIFY(shown.empty());
    click("Button1"); // the window lets the connection go before the device ends
    QVERIFY(!form->panel_state().link.is_open());
}

int main(int argc, char **argv) {
    PanelApplication app(argc, argv);
    WindowWineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_wine_test.moc"
