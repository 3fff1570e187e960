// The main window offscreen, against the simulated device over its pseudo-terminal: start-up state,
// connect and disconnect with both failure paths, and the status poll.

#include "line_settings.h"
#include "port_combo_box.h"
#include "port_link_folder.h"
#include "registers.h"
#include "tform2.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryFile>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using tonalit::sim::Fault;
using tonalit::sim::Request;
using tonalit::test::line_settings;
using tonalit::test::LineSettings;

namespace {

const QString title = QString::fromUtf8(application_title);
const QString open_failure = QStringLiteral("Не могу открыть COM порт!");
const QString temperature_reset = QStringLiteral("Температура: ...");
const QString volume_reset = QStringLiteral("Громкость: ...");
const QString state_reset = QStringLiteral("Код состояния: ...");
const QString master_flag_read = QStringLiteral("50 03 4 1");
const QStringList status_reads = {QStringLiteral("50 03 6 1"), QStringLiteral("50 03 8 1"),
                                  QStringLiteral("50 03 9 1")};

// A message box as the presenter got it, with the window as it stood while the box was up.
struct Shown {
    QMessageBox::Icon icon;
    QString caption, text;
    QString button1;
    bool timer_active;
    bool master;
    QString temperature;
};

} // namespace

class WindowTest : public QObject, private tonalit::test::WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(regular_file.open()); }
    void init() { start_device({}); }
    void cleanup();

    void initialState();
    void barsKeepTheirHeightsOnResize();
    void nothingCutAtTheSmallestSize();
    void connectReachesTheDevice_data();
    void connectReachesTheDevice();
    void connectFailure_data();
    void connectFailure();
    void longStableNameConnects();
    void masterFlag_data();
    void masterFlag();
    void addressTextCopiedUnchanged();
    void rs485ModeRefusedOnAPty();
    void connectRefusedBeforeOpening_data();
    void connectRefusedBeforeOpening();
    void disconnectSendsNothing();
    void pollTexts_data();
    void pollTexts();
    void onlyTemperatureReadFails();
    void noPollWithoutLinkOrWhileButton5Disabled();
    void closingTheWindowClosesTheLink();
    void escapingExceptionIsShown_data();
    void escapingExceptionIsShown();

private:
    void start_device(tonalit::sim::Options options);
    QString caption() const { return control<QPushButton>("Button1")->text(); }
    bool timer_active() const { return control<QTimer>("Timer1")->isActive(); }
    bool master() const { return control<QCheckBox>("mb_masterdev")->isChecked(); }
    void set_port(const std::string &port) const { WindowFixture::set_port(QString::fromStdString(port)); }
    // A real click, delivered through the application's notify() as the operator's would be, and the
    // device thread's work for it ended and shown.
    void click(const char *button) {
        QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton);
        QVERIFY(form->wait_for_device());
    }

    std::vector<Shown> shown;
    std::atomic<tonalit::sim::Device *> hooked_device{nullptr};
    QTemporaryFile regular_file; // a name that opens no serial port
};

void WindowTest::start_device(tonalit::sim::Options options) {
    form.reset();
    device = std::make_unique<tonalit::sim::Device>(std::move(options));
    shown.clear();
    open_window([this](QMessageBox::Icon icon, const QString &caption_text, const QString &text) {
        shown.push_back({icon, caption_text, text, caption(), timer_active(), master(), text_of("temp_l")});
    });
    hold_poll();
}

void WindowTest::cleanup() {
    form.reset();
    device.reset();
    hooked_device = nullptr;
}

void WindowTest::initialState() {
    QCOMPARE(form->objectName(), QStringLiteral("Form1"));
    QCOMPARE(form->windowTitle(), title);
    QCOMPARE(qApp->applicationDisplayName(), title);
    QCOMPARE(form->size(), QSize(741, 428));

    auto *pages = control<QTabWidget>("PageControl1");
    QCOMPARE(pages->count(), 4);
    QCOMPARE(pages->tabText(3), QStringLiteral("График линии"));
    QCOMPARE(pages->tabText(0), QStringLiteral("Список файлов"));
    QCOMPARE(pages->tabText(1), QStringLiteral("Настройки"));
    QCOMPARE(pages->tabText(2), QStringLiteral("Журнал обмена"));
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("TabSheet1"));

    auto *lv = control<QTreeWidget>("lv");
    QCOMPARE(lv->topLevelItemCount(), 0);
    QCOMPARE(lv->headerItem()->text(0), QStringLiteral("Название"));
    QCOMPARE(lv->headerItem()->text(1), QStringLiteral("Размер"));
    QCOMPARE(lv->header()->sectionSize(1), 100);
    QCOMPARE(lv->header()->sectionResizeMode(0), QHeaderView::Stretch);
    QVERIFY(!lv->rootIsDecorated());
    QCOMPARE(lv->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(lv->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(lv->editTriggers(), QAbstractItemView::NoEditTriggers);

    QCOMPARE(caption(), QStringLiteral("Подключить"));
    for (const char *label : {"temp_l", "vol_l", "state_l"})
        QCOMPARE(text_of(label), QStringLiteral("..."));
    for (const char *label : {"Label1", "Label2", "Label3", "Label4"})
        QCOMPARE(text_of(label), QStringLiteral("0"));
    QCOMPARE(control<QLabel>("Label3")->geometry().right() + 1, 704);
    QCOMPARE(control<QLabel>("Label4")->geometry().right() + 1, 165);

    auto *com_cb = control<QComboBox>("com_cb");
    QVERIFY(com_cb->isEditable());
    QVERIFY(com_cb->count() >= 9);
    for (int i = 0; i < 9; ++i)
        QCOMPARE(com_cb->itemText(i), QStringLiteral("COM%1").arg(i + 1));
    QCOMPARE(com_cb->currentIndex(), 1);
    QCOMPARE(com_cb->currentText(), QStringLiteral("COM2"));
    const QStringList speeds = {"9600", "14400", "38400", "57600", "115200"};
    for (const char *name : {"uartspeed_cb", "mb_uartspeed"}) {
        auto *box = control<QComboBox>(name);
        QVERIFY(box->isEditable());
        QStringList items;
        for (int i = 0; i < box->count(); ++i)
            items << box->itemText(i);
        QCOMPARE(items, speeds);
        QCOMPARE(box->currentIndex(), 4);
        QCOMPARE(box->currentText(), QStringLiteral("115200"));
    }
    QCOMPARE(control<QLineEdit>("net_addr")->text(), QStringLiteral("50"));
    QCOMPARE(control<QLineEdit>("mb_addr")->text(), QString());
    QVERIFY(!master());

    TForm1 fresh;
    QVERIFY(fresh.findChild<QTimer *>(QStringLiteral("Timer1"))->isActive());
    QCOMPARE(fresh.findChild<QTimer *>(QStringLiteral("Timer1"))->interval(), 1000);

    QVERIFY(control<QPushButton>("Button8")->isHidden());
    QVERIFY(control<QLineEdit>("Edit4")->isHidden());
    QCOMPARE(control<QLineEdit>("Edit4")->text(), QStringLiteral("playlist.txt"));

    TForm2 *dialog = form->progress_dialog();
    QVERIFY(dialog != nullptr);
    QCOMPARE(dialog->objectName(), QStringLiteral("Form2"));
    QVERIFY(dialog->isHidden());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Загрузка"));
    QCOMPARE(dialog->size(), QSize(342, 123)); // 107 and the progress line under the bar
    QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!(dialog->windowFlags() & Qt::WindowCloseButtonHint));
    QCOMPARE(dialog->findChild<QProgressBar *>("pg")->geometry(), QRect(24, 24, 289, 25));
    QCOMPARE(dialog->findChild<QPushButton *>("Button1")->text(), QStringLiteral("Отмена"));

    QVERIFY(shown.empty());
    QVERIFY(device->log().empty());
}

void WindowTest::barsKeepTheirHeightsOnResize() {
    form->resize(1000, 600);
    auto *top = control<QFrame>("Panel2");
    auto *bottom = control<QFrame>("Panel1");
    QTRY_COMPARE(top->geometry(), QRect(0, 0, 1000, 41));
    QCOMPARE(bottom->geometry(), QRect(0, 600 - 46, 1000, 46));
    auto *lv = control<QTreeWidget>("lv");
    QCOMPARE(lv->width(), 620);
    QCOMPARE(lv->height(), control<QWidget>("TabSheet1")->height());
}

// Shrunk as far as it goes, every control of both pages still stands whole inside its parent.
void WindowTest::nothingCutAtTheSmallestSize() {
    form->resize(1, 1);
    QTRY_COMPARE(form->size(), form->minimumSize());
    QVERIFY(form->width() > 400 && form->height() > 250);
    auto *pages = control<QTabWidget>("PageControl1");
    for (int page = 0; page < pages->count(); ++page) {
        pages->setCurrentIndex(page);
        QCoreApplication::processEvents();
        int checked = 0;
        for (QWidget *widget : form->findChildren<QWidget *>()) {
            if (widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_")) ||
                !widget->isVisibleTo(form.get()))
                continue;
            ++checked;
            QVERIFY2(widget->parentWidget()->rect().contains(widget->geometry()),
                     qPrintable(widget->objectName() + QStringLiteral(" is cut by ") +
                                widget->parentWidget()->objectName()));
        }
        // The chart page is its three charts alone.
        QVERIFY(checked > 20 || pages->widget(page)->objectName() == QLatin1String("line_chart_page"));
    }
}

void WindowTest::connectReachesTheDevice_data() {
    QTest::addColumn<QString>("speed"); // empty: the form's default
    QTest::addColumn<int>("line_speed");
    QTest::addColumn<int>("speed_index");
    QTest::newRow("defaults: 115200") << QString() << int(B115200) << 4;
    QTest::newRow("14400 opens at 9600") << "14400" << int(B9600) << 1;
    QTest::newRow("typed 19200, no item") << "19200" << int(B19200) << -1;
}

void WindowTest::connectReachesTheDevice() {
    QFETCH(QString, speed);
    QFETCH(int, line_speed);
    QFETCH(int, speed_index);
    if (!speed.isEmpty())
        control<QComboBox>("uartspeed_cb")->setEditText(speed);
    set_port(device->port());

    click("Button1");

    QCOMPARE(take_log(), QStringList{master_flag_read});
    QVERIFY(form->panel_state().link.is_open());
    QCOMPARE(form->panel_state().link.slave(), 50);
    const LineSettings line = line_settings(*device);
    QCOMPARE(int(line.speed), line_speed);
    QVERIFY(line.eight_bits);
    QVERIFY(!line.parity);
    QVERIFY(!line.two_stop_bits);

    QCOMPARE(caption(), QStringLiteral("Завершить сеанс"));
    QVERIFY(timer_active());
    QCOMPARE(control<QLineEdit>("mb_addr")->text(), QStringLiteral("50"));
    QCOMPARE(control<QComboBox>("mb_uartspeed")->currentIndex(), speed_index);
    QVERIFY(shown.empty());

    // The first tick after the connect shows the values.
    device->set_reg(tonalit::reg_volume, 7);
    device->set_reg(tonalit::reg_temp, 21);
    device->set_reg(tonalit::reg_state, 3);
    tick();
    QCOMPARE(take_log(), status_reads);
    QCOMPARE(text_of("vol_l"), QStringLiteral("Громкость: 7"));
    QCOMPARE(text_of("temp_l"), QStringLiteral("Температура: 21"));
    QCOMPARE(text_of("state_l"), QStringLiteral("Код состояния: 3"));
}

void WindowTest::connectFailure_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("setup_failure");
    QTest::addColumn<QString>("why"); // the box's second line starts so
    QTest::newRow("set-up failure: empty port name") << QString() << true << "Имя порта не задано:";
    QTest::newRow("set-up failure: gateway with no host")
        << "tcp://" << true << "Имя шлюза «tcp://» записано неверно: нет узла";
    QTest::newRow("set-up failure: bracket not closed")
        << "tcp://[::1" << true << "Имя шлюза «tcp://[::1» записано неверно: не закрыта скобка";
    QTest::newRow("set-up failure: gateway port 0")
        << "tcp://gw:0" << true << "Имя шлюза «tcp://gw:0» записано неверно: порт должен быть числом";
    QTest::newRow("set-up failure: serial server with no port")
        << "rtuovertcp://10.0.0.7" << true << "Имя преобразователя «rtuovertcp://10.0.0.7» записано неверно: нет порта";
    QTest::newRow("open failure: no such port") << "/dev/ttyNone9" << false << "Порт /dev/ttyNone9 не существует";
    QTest::newRow("open failure: a regular file")
        << regular_file.fileName() << false << regular_file.fileName() + " не последовательный порт";
    QTest::newRow("open failure: /dev/null") << "/dev/null" << false << "/dev/null не последовательный порт";
}

void WindowTest::connectFailure() {
    QFETCH(QString, port);
    QFETCH(bool, setup_failure);
    QFETCH(QString, why);
    control<QCheckBox>("mb_masterdev")->setChecked(true);
    set_port(port.toStdString());

    click("Button1");

    QCOMPARE(shown.size(), std::size_t(1));
    const Shown &box = shown.front();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.caption, title);
    // The second line tells why.
    QCOMPARE(box.text.section('\n', 0, 0), open_failure);
    QVERIFY2(box.text.section('\n', 1).startsWith(why), qPrintable(box.text));
    if (setup_failure) {
        // Timer off, caption, master box and labels first, then the box.
        QCOMPARE(box.button1, QStringLiteral("Cоединение"));
        QVERIFY(!box.timer_active);
        QVERIFY(!box.master);
        QCOMPARE(box.temperature, temperature_reset);
        QCOMPARE(caption(), QStringLiteral("Cоединение"));
        QCOMPARE(caption().at(0), QLatin1Char('C'));
        QVERIFY(!timer_active());
    } else {
        // The box first, then the master box and the labels; caption and timer untouched.
        QCOMPARE(box.button1, QStringLiteral("Подключить"));
        QVERIFY(box.timer_active);
        QVERIFY(box.master);
        QCOMPARE(box.temperature, QStringLiteral("..."));
        QCOMPARE(caption(), QStringLiteral("Подключить"));
        QVERIFY(timer_active());
    }
    QVERIFY(!master());
    QCOMPARE(text_of("temp_l"), temperature_reset);
    QCOMPARE(text_of("vol_l"), volume_reset);
    QCOMPARE(text_of("state_l"), state_reset);
    QVERIFY(!form->panel_state().link.is_open());
    QVERIFY(device->log().empty());
}

// A stable name of 60 characters, typed or chosen from the list, opens the device behind it.
void WindowTest::longStableNameConnects() {
    const tonalit::test::PortLinkFolder link(device->port());
    QCOMPARE(int(link.path().size()), 60);
    set_port(link.path());
    click("Button1");
    QCOMPARE(take_log(), QStringList{master_flag_read});
    QCOMPARE(caption(), QStringLiteral("Завершить сеанс"));
    QVERIFY(shown.empty());
    click("Button1");

    auto *box = control<PortComboBox>("com_cb");
    box->set_link_folder(link.folder());
    box->showPopup();
    box->hidePopup();
    const int item = box->findText(QString::fromStdString(link.path()));
    QVERIFY(item >= 9);
    box->setCurrentIndex(item);
    click("Button1");
    QCOMPARE(take_log(), QStringList{master_flag_read});
    QCOMPARE(caption(), QStringLiteral("Завершить сеанс"));
    QCOMPARE(form->size(), QSize(741, 428)); // the long item changed nothing of the window
}

void WindowTest::masterFlag_data() {
    QTest::addColumn<int>("flag"); // -1: the device does not answer
    QTest::addColumn<bool>("ticked_before");
    QTest::addColumn<bool>("ticked_after");
    QTest::newRow("1 ticks") << 1 << false << true;
    QTest::newRow("1, already ticked") << 1 << true << true;
    QTest::newRow("0 leaves unticked") << 0 << false << false;
    QTest::newRow("0 keeps a tick set by hand") << 0 << true << true;
    QTest::newRow("2 leaves unticked") << 2 << false << false;
    QTest::newRow("2 keeps a tick set by hand") << 2 << true << true;
    QTest::newRow("no answer leaves unticked") << -1 << false << false;
    QTest::newRow("no answer keeps a tick set by hand") << -1 << true << true;
}

void WindowTest::masterFlag() {
    QFETCH(int, flag);
    QFETCH(bool, ticked_before);
    QFETCH(bool, ticked_after);
    if (flag < 0)
        device->set_fault(Fault::silent);
    else
        device->set_reg(tonalit::reg_masterdev, static_cast<std::uint16_t>(flag));
    control<QCheckBox>("mb_masterdev")->setChecked(ticked_before);
    set_port(device->port());

    click("Button1");

    QCOMPARE(master(), ticked_after);
    QCOMPARE(take_log(), QStringList{master_flag_read});
    QCOMPARE(caption(), QStringLiteral("Завершить сеанс"));
    QVERIFY(shown.empty());
}

void WindowTest::addressTextCopiedUnchanged() {
    control<QLineEdit>("net_addr")->setText(QStringLiteral("050"));
    set_port(device->port());

    click("Button1");

    QCOMPARE(take_log(), QStringList{master_flag_read});
    QCOMPARE(form->panel_state().link.slave(), 50);
    QCOMPARE(control<QLineEdit>("mb_addr")->text(), QStringLiteral("050"));
}

// A pseudo-terminal has no RS-485 mode: the connect goes on, and says so once, in a box and in the log.
void WindowTest::rs485ModeRefusedOnAPty() {
    QVERIFY(!control<QCheckBox>("rs485_cb")->isChecked());
    QVERIFY(!control<QSpinBox>("rs485_before")->isEnabled());
    control<QCheckBox>("rs485_cb")->setChecked(true);
    QVERIFY(control<QSpinBox>("rs485_before")->isEnabled());
    control<QSpinBox>("rs485_after")->setValue(2);
    set_port(device->port());
    click("Button1");

    QCOMPARE(take_log(), QStringList{master_flag_read});
    QCOMPARE(caption(), QStringLiteral("Завершить сеанс"));
    const QString notice = QStringLiteral("У порта нет режима RS-485: его драйвер этот режим не поддерживает (так у "
                                          "большинства USB-адаптеров, они переключают направление сами). "
                                          "Соединение установлено без него.");
    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown[0].icon, QMessageBox::Information);
    QCOMPARE(shown[0].text, notice);
    int noted = 0;
    for (const tonalit::LogLine &line : form->exchange_log().lines())
        noted += QString::fromStdString(line.text).endsWith(notice) ? 1 : 0;
    QCOMPARE(noted, 1);
    tick();
    QCOMPARE(take_log(), status_reads);
    QCOMPARE(shown.size(), std::size_t(1));
}

void WindowTest::connectRefusedBeforeOpening_data() {
    QTest::addColumn<QString>("control_name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("box_caption");
    QTest::newRow("address 248") << "net_addr"
                                 << "248" << int(QMessageBox::Warning) << "Ошибка";
    QTest::newRow("address -1") << "net_addr"
                                << "-1" << int(QMessageBox::Warning) << "Ошибка";
    QTest::newRow("address abc") << "net_addr"
                                 << "abc" << int(QMessageBox::Critical) << title;
    QTest::newRow("speed fast") << "uartspeed_cb"
                                << "fast" << int(QMessageBox::Critical) << title;
    QTest::newRow("empty speed") << "uartspeed_cb"
                                 << "" << int(QMessageBox::Critical) << title;
}

void WindowTest::connectRefusedBeforeOpening() {
    QFETCH(QString, control_name);
    QFETCH(QString, text);
    QFETCH(int, icon);
    QFETCH(QString, box_caption);
    const QByteArray name = control_name.toLatin1();
    if (control_name == QLatin1String("net_addr"))
        control<QLineEdit>(name)->setText(text);
    else
        control<QComboBox>(name)->setEditText(text);
    set_port(device->port());

    click("Button1");

    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(int(shown.front().icon), icon);
    QCOMPARE(shown.front().caption, box_caption);
    QVERIFY2(shown.front().text.contains(text), qPrintable(shown.front().text));
    QVERIFY(!form->panel_state().link.is_open());
    QVERIFY(device->log().empty());
    QCOMPARE(caption(), QStringLiteral("Подключить"));
    QCOMPARE(text_of("temp_l"), QStringLiteral("..."));
    QCOMPARE(control<QLineEdit>("mb_addr")->text(), QString());
    QVERIFY(timer_active());

    // The program goes on: with the text put right the next press connects.
    if (control_name == QLatin1String("net_addr"))
        control<QLineEdit>(name)->setText(QStringLiteral("50"));
    else
        control<QComboBox>(name)->setEditText(QStringLiteral("115200"));
    click("Button1");
    QCOMPARE(caption(), QStringLiteral("Завершить сеанс"));
    QCOMPARE(take_log(), QStringList{master_flag_read});
}

void WindowTest::disconnectSendsNothing() {
    device->set_reg(tonalit::reg_masterdev, 1);
    connect_to_device();
    tick();
    QVERIFY(master());
    QCOMPARE(text_of("vol_l"), QStringLiteral("Громкость: 0"));
    take_log();

    click("Button1");

    QVERIFY(take_log().isEmpty());
    QVERIFY(!form->panel_state().link.is_open());
    QCOMPARE(caption(), QStringLiteral("Cоединение"));
    QVERIFY(!master());
    QVERIFY(timer_active());
    tick();
    QVERIFY(take_log().isEmpty());
    QCOMPARE(text_of("temp_l"), temperature_reset);
    QCOMPARE(text_of("vol_l"), volume_reset);
    QCOMPARE(text_of("state_l"), state_reset);

    // The caption does not decide what a press does: the next press connects again.
    click("Button1");
    QCOMPARE(take_log(), QStringList{master_flag_read});
    QCOMPARE(caption(), QStringLiteral("Завершить сеанс"));
    QVERIFY(shown.empty());
}

void WindowTest::pollTexts_data() {
    QTest::addColumn<int>("volume");
    QTest::addColumn<int>("temperature");
    QTest::addColumn<int>("state");
    QTest::addColumn<QStringList>("texts"); // vol_l, temp_l, state_l
    QTest::newRow("volume 0") << 0 << 21 << 3 << QStringList{"Громкость: 0", "Температура: 21", "Код состояния: 3"};
    QTest::newRow("all 65535") << 65535 << 65535 << 65535
                               << QStringList{"Громкость: 65535", "Температура: 65535", "Код состояния: 65535"};
    QTest::newRow("temperature 0xFFF6 is unsigned")
        << 40 << 0xFFF6 << 0 << QStringList{"Громкость: 40", "Температура: 65526", "Код состояния: 0"};
}

void WindowTest::pollTexts() {
    QFETCH(int, volume);
    QFETCH(int, temperature);
    QFETCH(int, state);
    QFETCH(QStringList, texts);
    connect_to_device();
    device->set_reg(tonalit::reg_volume, static_cast<std::uint16_t>(volume));
    device->set_reg(tonalit::reg_temp, static_cast<std::uint16_t>(temperature));
    device->set_reg(tonalit::reg_state, static_cast<std::uint16_t>(state));

    tick();

    QCOMPARE(take_log(), status_reads);
    QCOMPARE((QStringList{text_of("vol_l"), text_of("temp_l"), text_of("state_l")}), texts);
}

void WindowTest::onlyTemperatureReadFails() {
    // The device answers the temperature read, and only that one, with an exception.
    tonalit::sim::Options options;
    options.volume = 9;
    options.state = 2;
    options.on_request = [this](const Request &request) {
        tonalit::sim::Device *hooked = hooked_device;
        if (hooked == nullptr || request.function != 0x03)
            return;
        if (request.first_register == tonalit::reg_volume)
            hooked->set_fault(Fault::exception);
        else if (request.first_register == tonalit::reg_temp)
            hooked->set_fault(Fault::none);
    };
    start_device(std::move(options));
    hooked_device = device.get();
    connect_to_device();

    tick();

    QCOMPARE(take_log(), status_reads);
    QCOMPARE(text_of("vol_l"), QStringLiteral("Громкость: 9"));
    QCOMPARE(text_of("temp_l"), QStringLiteral("..."));
    QCOMPARE(text_of("state_l"), QStringLiteral("Код состояния: 2"));
}

void WindowTest::noPollWithoutLinkOrWhileButton5Disabled() {
    tick();
    QVERIFY(device->log().empty());
    QCOMPARE(text_of("vol_l"), QStringLiteral("..."));

    connect_to_device();
    device->set_reg(tonalit::reg_volume, 5);
    tick();
    take_log();

    auto *button5 = control<QPushButton>("Button5");
    button5->setEnabled(false);
    device->set_reg(tonalit::reg_volume, 6);
    tick();
    QVERIFY(take_log().isEmpty());
    QCOMPARE(text_of("vol_l"), QStringLiteral("Громкость: 5"));

    button5->setEnabled(true);
    tick();
    QCOMPARE(take_log(), status_reads);
    QCOMPARE(text_of("vol_l"), QStringLiteral("Громкость: 6"));
}

void WindowTest::closingTheWindowClosesTheLink() {
    connect_to_device();
    QVERIFY(form->close());
    QVERIFY(!form->panel_state().link.is_open());
    QVERIFY(device->log().empty());
}

void WindowTest::escapingExceptionIsShown_data() {
    QTest::addColumn<bool>("standard");
    QTest::addColumn<QString>("text");
    QTest::newRow("std::exception") << true << QStringLiteral("сбой устройства");
    QTest::newRow("any other object") << false << QString();
}

void WindowTest::escapingExceptionIsShown() {
    QFETCH(bool, standard);
    QFETCH(QString, text);
    QTimer::singleShot(0, form.get(), [standard] {
        if (standard)
            throw std::runtime_error("сбой устройства");
        throw 42;
    });
    QTRY_COMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().icon, QMessageBox::Critical);
    QCOMPARE(shown.front().caption, title);
    QCOMPARE(shown.front().text, text);

    // The program goes on: the window still connects.
    connect_to_device();
    QCOMPARE(caption(), QStringLiteral("Завершить сеанс"));
}

int main(int argc, char **argv) {
    PanelApplication app(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
