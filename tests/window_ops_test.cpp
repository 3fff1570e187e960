// The main window's device operations offscreen, against the simulated device over its pseudo-terminal:
// the slot list, the playback and remote-control commands, the network settings and the upload with its
// progress dialog, each driven through the real window and judged by the device's request log.

#include "line_settings.h"
#include "number_text.h"
#include "registers.h"
#include "tform2.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace tonalit;
using sim::Fault;
using sim::Request;
using tonalit::test::line_settings;

namespace {

const QString title = QString::fromUtf8(application_title);
const QString error_caption_text = QStringLiteral("Ошибка");
const QString unresponsive_text = QStringLiteral("Устройство не отвечает.");

// One request as the device's log shows it.
QString write_line(int reg, int value, int address = 50) {
    return QStringLiteral("%1 06 %2 %3").arg(address).arg(reg).arg(value);
}
QString read_line(int reg, int count = 1, int address = 50) {
    return QStringLiteral("%1 03 %2 %3").arg(address).arg(reg).arg(count);
}
QStringList poll_lines(int address) {
    return {read_line(reg_volume, 1, address), read_line(reg_temp, 1, address), read_line(reg_state, 1, address)};
}

// A whole refresh against a device that is idle at once: per slot the two writes, one read of reg_cmd and the report.
QStringList refresh_lines() {
    QStringList lines;
    for (int slot = 0; slot < slot_count; ++slot)
        lines << write_line(reg_data, slot) << write_line(reg_cmd, cmd_slot_info) << read_line(reg_cmd)
              << read_line(reg_data, slot_report_registers);
    return lines;
}

bool is_poll(const QString &line) {
    for (int reg : {reg_volume, reg_temp, reg_state})
        if (line.section(' ', 1, 2) == QStringLiteral("03 %1").arg(reg))
            return true;
    return false;
}

struct Shown {
    QMessageBox::Icon icon;
    QString caption, text;
};

// What the window showed at one event pump of a running operation.
struct Sample {
    bool dialog_visible;
    QString dialog_caption;
    bool button5_enabled;
    bool any_operation_enabled; // of the other device operations' buttons
    bool timer_active;
    QPoint dialog_offset; // of the dialog's centre from the main window's
    QString rate_text;
};

const char *const operation_buttons[] = {"Button6",  "Button3",  "Button5",  "Button18",      "Button19",
                                         "Button14", "Button15", "Button20", "reset_settings"};

} // namespace

class WindowOpsTest : public QObject, private test::WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void commands_data();
    void commands();
    void nothingWithoutLink();
    void refreshFillsTheList();
    void refreshHoldsOtherOperations();
    void silentDeviceEndsRefresh();
    void disconnectEndsRefresh();
    void vanishedPortEndsRefresh();
    void save_data();
    void save();
    void saveRefused_data();
    void saveRefused();
    void reset_data();
    void reset();
    void uploadLands_data();
    void uploadLands();
    void uploadCancelled_data();
    void uploadCancelled();
    void otherRowMidUploadKeepsTheSlot();
    void incompleteUploadOffersToSendAgain_data();
    void incompleteUploadOffersToSendAgain();
    void resendShowsTheDialogAndCanBeCancelled();
    void uploadOpenFailure();
    void uploadEarlyExits_data();
    void uploadEarlyExits();
    void progressDialogKeys();
    void closeDuringOperation_data();
    void closeDuringOperation();
    void operatorActsWithinOneRequest_data();
    void operatorActsWithinOneRequest();
    void reconnectWaitsForTheOldOperation();

private:
    void start_device(sim::Options options);
    QPushButton *button(const char *name) const { return control<QPushButton>(name); }
    QTreeWidget *lv() const { return control<QTreeWidget>("lv"); }
    QTimer *timer() const { return control<QTimer>("Timer1"); }
    TForm2 *dialog() const { return form->progress_dialog(); }
    void fill_list();
    void select_row(int row) { lv()->setCurrentItem(lv()->topLevelItem(row)); }
    QStringList rows() const;
    QString make_file(const QByteArray &bytes);
    Sample sample() const;
    // Runs an action once, at the first pump of a running operation where the condition holds; every
    // pump also records a sample.
    void at_pump(std::function<bool()> condition, std::function<void()> action);
    void record_samples() {
        at_pump([] { return false; }, [] {});
    }
    bool log_has(const QString &line) const;
    int log_count(const QString &prefix) const;

    std::unique_ptr<QTemporaryDir> files;
    std::vector<Shown> shown;
    std::vector<Sample> samples;
    QString chooser_answer;
    int chooser_calls = 0;
};

void WindowOpsTest::init() {
    files = std::make_unique<QTemporaryDir>();
    QVERIFY(files->isValid());
    start_device({});
}

void WindowOpsTest::cleanup() {
    form.reset();
    device.reset();
    files.reset();
}

void WindowOpsTest::start_device(sim::Options options) {
    form.reset();
    device = std::make_unique<sim::Device>(std::move(options));
    shown.clear();
    samples.clear();
    chooser_calls = 0;
    chooser_answer.clear();
    open_window([this](QMessageBox::Icon icon, const QString &caption, const QString &text) {
        shown.push_back({icon, caption, text});
    });
    form->set_file_chooser([this] {
        ++chooser_calls;
        return chooser_answer;
    });
    hold_poll();
}

void WindowOpsTest::fill_list() {
    click("Button6");
    QCOMPARE(lv()->topLevelItemCount(), slot_count);
    take_log();
}

bool WindowOpsTest::log_has(const QString &line) const {
    for (const Request &request : device->log())
        if (QString::fromStdString(request.text()) == line)
            return true;
    return false;
}

int WindowOpsTest::log_count(const QString &prefix) const {
    int count = 0;
    for (const Request &request : device->log())
        count += QString::fromStdString(request.text()).startsWith(prefix) ? 1 : 0;
    return count;
}

QStringList WindowOpsTest::rows() const {
    QStringList texts;
    for (int i = 0; i < lv()->topLevelItemCount(); ++i)
        texts << lv()->topLevelItem(i)->text(0) + '|' + lv()->topLevelItem(i)->text(1);
    return texts;
}

QString WindowOpsTest::make_file(const QByteArray &bytes) {
    const QString path = files->filePath(QStringLiteral("sound.bin"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

Sample WindowOpsTest::sample() const {
    bool any_enabled = false;
    for (const char *name : operation_buttons)
        any_enabled = any_enabled || button(name)->isEnabled();
    return {dialog()->isVisible(),
            dialog()->windowTitle(),
            button("Button5")->isEnabled(),
            any_enabled,
            timer()->isActive(),
            dialog()->frameGeometry().center() - form->frameGeometry().center(),
            control<QLabel>("Label3")->text()};
}

void WindowOpsTest::at_pump(std::function<bool()> condition, std::function<void()> action) {
    auto done = std::make_shared<bool>(false);
    form->set_pump_hook([this, done, condition = std::move(condition), action = std::move(action)] {
        samples.push_back(sample());
        if (!*done && condition()) {
            *done = true;
            action();
        }
    });
}

// ---- playback and remote-control commands ----

void WindowOpsTest::commands_data() {
    QTest::addColumn<QString>("button_name");
    QTest::addColumn<int>("row"); // -1: none selected
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("refreshes");
    QTest::newRow("play slot 3") << "Button18" << 3
                                 << QStringList{write_line(reg_remote, 1), write_line(reg_data, 3),
                                                write_line(reg_cmd, cmd_play)}
                                 << false;
    QTest::newRow("play without a row") << "Button18" << -1 << QStringList{} << false;
    QTest::newRow("Стоп") << "Button19" << -1 << QStringList{write_line(reg_remote, 1), write_line(reg_cmd, cmd_stop)}
                          << false;
    QTest::newRow("Остановить") << "Button14" << 5
                                << QStringList{write_line(reg_remote, 1), write_line(reg_cmd, cmd_stop)} << false;
    QTest::newRow("delete slot 7, then the refresh at once")
        << "Button3" << 7
        << QStringList{write_line(reg_remote, 1), write_line(reg_data, 7), write_line(reg_cmd, cmd_delete)} << true;
    QTest::newRow("delete without a row") << "Button3" << -1 << QStringList{} << false;
    QTest::newRow("release") << "Button15" << 2 << QStringList{write_line(reg_remote, 0)} << false;
}

void WindowOpsTest::commands() {
    QFETCH(QString, button_name);
    QFETCH(int, row);
    QFETCH(QStringList, expected);
    QFETCH(bool, refreshes);
    device->set_slot(7, {1, 2, 3});
    connect_to_device();
    fill_list();
    QCOMPARE(lv()->topLevelItem(7)->text(1), QStringLiteral("3"));
    lv()->clearSelection();
    if (row >= 0)
        select_row(row);

    click(button_name.toLatin1());

    QCOMPARE(take_log(), refreshes ? expected + refresh_lines() : expected);
    QCOMPARE(lv()->topLevelItem(7)->text(1), refreshes ? QStringLiteral("Пусто") : QStringLiteral("3"));
    QVERIFY(shown.empty());
}

void WindowOpsTest::nothingWithoutLink() {
    connect_to_device();
    fill_list();
    button("Button1")->click(); // disconnect
    select_row(4);
    chooser_answer = make_file("abc");
    control<QLineEdit>("mb_addr")->setText(QStringLiteral("51"));

    for (const char *name : operation_buttons)
        click(name);

    QVERIFY(take_log().isEmpty());
    QCOMPARE(lv()->topLevelItemCount(), slot_count);
    QCOMPARE(control<QLineEdit>("net_addr")->text(), QStringLiteral("50"));
    QVERIFY(dialog()->isHidden());
    QVERIFY(shown.empty());
}

// ---- the slot list ----

void WindowOpsTest::refreshFillsTheList() {
    device->set_slot(1, std::vector<std::uint8_t>(3, 0x41));
    device->set_slot_report(4, {0x1234, 0x0001, 0, 0});
    device->set_slot_report(6, {0, 0, 0, 0});
    connect_to_device();
    timer()->setInterval(0); // would tick at every pump if it were running
    record_samples();

    click("Button6");

    // One read of reg_cmd per slot, and no status poll among the refresh's requests; the ticks after it poll.
    QTRY_VERIFY(device->log().size() > std::size_t(refresh_lines().size()));
    timer()->stop();
    QVERIFY(form->wait_for_device());
    const QStringList log = take_log();
    QCOMPARE(log.mid(0, refresh_lines().size()), refresh_lines());
    QCOMPARE(log.mid(refresh_lines().size(), 3), poll_lines(50));
    QCOMPARE(rows(), (QStringList{"0|Пусто", "1|3", "2|Пусто", "3|Пусто", "4|70196", "5|Пусто", "6|0", "7|Пусто"}));
    QVERIFY(!samples.empty());
    for (const Sample &at : samples) {
        QVERIFY(!at.timer_active);
        QVERIFY(!at.any_operation_enabled);
    }
    QVERIFY(shown.empty());
}

void WindowOpsTest::refreshHoldsOtherOperations() {
    device->set_busy_polls(2);
    connect_to_device();
    fill_list();
    select_row(3);
    chooser_answer = make_file("abc");
    control<QLineEdit>("mb_addr")->setText(QStringLiteral("51"));
    QStringList disabled, live;
    at_pump([] { return true; },
            [&] {
                for (const char *name : operation_buttons)
                    if (!button(name)->isEnabled())
                        disabled << name;
                for (const char *name : {"Button1", "Button8"})
                    if (button(name)->isEnabled())
                        live << name;
                // Run from code, as another handler would, they all stand aside.
                form->Button6Click();
                form->Button3Click();
                form->Button5Click();
                form->Button18Click();
                form->Button19Click();
                form->Button14Click();
                form->Button15Click();
                form->Button20Click();
                form->reset_settingsClick();
            });

    click("Button6");

    QStringList expected;
    for (int slot = 0; slot < slot_count; ++slot)
        expected << write_line(reg_data, slot) << write_line(reg_cmd, cmd_slot_info) << read_line(reg_cmd)
                 << read_line(reg_cmd) << read_line(reg_cmd) << read_line(reg_data, slot_report_registers);
    QCOMPARE(take_log(), expected);
    QCOMPARE(disabled.size(), int(std::size(operation_buttons)));
    QCOMPARE(live, (QStringList{"Button1", "Button8"}));
    QCOMPARE(chooser_calls, 0);
    QCOMPARE(lv()->topLevelItemCount(), slot_count);
    QCOMPARE(control<QLineEdit>("net_addr")->text(), QStringLiteral("50"));
    for (const char *name : operation_buttons)
        QVERIFY2(button(name)->isEnabled(), name);
    QVERIFY(shown.empty());
}

void WindowOpsTest::silentDeviceEndsRefresh() {
    connect_to_device();
    form->panel_state().bounds.slot_report = {std::chrono::milliseconds(600), std::chrono::milliseconds(600)};
    device->set_fault(Fault::silent_after, 2 * 4); // two slots answered in full

    click("Button6");

    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().text, unresponsive_text);
    QCOMPARE(shown.front().caption, error_caption_text);
    QCOMPARE(shown.front().icon, QMessageBox::NoIcon);
    QCOMPARE(rows(), (QStringList{"0|Пусто", "1|Пусто", "2|..."}));
    const QStringList log = take_log();
    // The slot's write goes three times unanswered, and its command is not sent.
    const QString slot_write = write_line(reg_data, 2);
    QCOMPARE(log.mid(8), (QStringList{slot_write, slot_write, slot_write}));
    QVERIFY(timer()->isActive());
    for (const char *name : operation_buttons)
        QVERIFY2(button(name)->isEnabled(), name);
}

void WindowOpsTest::disconnectEndsRefresh() {
    device->set_busy_polls(3);
    connect_to_device();
    int requests_at_disconnect = -1;
    at_pump([this] { return log_has(write_line(reg_data, 3)); },
            [&] {
                requests_at_disconnect = int(device->log().size());
                QTest::mouseClick(button("Button1"), Qt::LeftButton);
            });

    click("Button6");

    QVERIFY(!form->panel_state().link.is_open());
    QCOMPARE(int(device->log().size()), requests_at_disconnect);
    QCOMPARE(rows(), (QStringList{"0|Пусто", "1|Пусто", "2|Пусто"}));
    QCOMPARE(button("Button1")->text(), QStringLiteral("Cоединение"));
    QVERIFY(timer()->isActive());
    for (const char *name : operation_buttons)
        QVERIFY2(button(name)->isEnabled(), name);
    QVERIFY(shown.empty());
}

// The adapter pulled mid-refresh: one box names the port, the window shows itself disconnected, and neither
// the refresh nor the poll goes on to say that the device does not answer.
void WindowOpsTest::vanishedPortEndsRefresh() {
    connect_to_device();
    device->set_fault(Fault::vanish_after, 2 * 4 + 1); // two slots answered in full, then the slot's write

    click("Button6");
    tick();

    QVERIFY(!form->panel_state().link.is_open());
    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().text,
             QStringLiteral("Порт %1 пропал: адаптер отключён или порт закрыт.").arg(QString::fromStdString(device->port())));
    // As a port that cannot be opened is told.
    QCOMPARE(shown.front().caption, title);
    QCOMPARE(shown.front().icon, QMessageBox::Critical);
    QCOMPARE(button("Button1")->text(), QStringLiteral("Cоединение"));
    for (const char *name : operation_buttons)
        QVERIFY2(button(name)->isEnabled(), name);
}

// ---- network settings ----

void WindowOpsTest::save_data() {
    QTest::addColumn<QString>("speed");
    QTest::addColumn<bool>("master");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("51, 57600, master") << "57600" << true
                                       << QStringList{write_line(reg_addr, 51, 50), write_line(reg_uartspeed, 3, 51),
                                                      write_line(reg_masterdev, 1, 51),
                                                      write_line(reg_cmd, cmd_net_save, 51)};
    QTest::newRow("51, 115200, not master")
        << "115200" << false
        << QStringList{write_line(reg_addr, 51, 50), write_line(reg_uartspeed, 4, 51), write_line(reg_masterdev, 0, 51),
                       write_line(reg_cmd, cmd_net_save, 51)};
}

void WindowOpsTest::save() {
    QFETCH(QString, speed);
    QFETCH(bool, master);
    QFETCH(QStringList, expected);
    control<QComboBox>("uartspeed_cb")->setCurrentIndex(3); // the link runs at 57600
    connect_to_device();
    control<QLineEdit>("mb_addr")->setText(QStringLiteral("51"));
    control<QComboBox>("mb_uartspeed")->setEditText(speed);
    control<QCheckBox>("mb_masterdev")->setChecked(master);

    click("Button20");

    QCOMPARE(take_log(), expected);
    QCOMPARE(control<QLineEdit>("net_addr")->text(), QStringLiteral("51"));
    QCOMPARE(int(line_settings(*device).speed), int(B57600));
    QCOMPARE(control<QComboBox>("uartspeed_cb")->currentText(), QStringLiteral("57600"));
    tick();
    QCOMPARE(take_log(), poll_lines(51));
    QCOMPARE(control<QLabel>("vol_l")->text(), QStringLiteral("Громкость: 0")); // the device answers there
    QVERIFY(shown.empty());
}

void WindowOpsTest::saveRefused_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("box_caption");
    QTest::addColumn<QString>("text_part");
    QTest::newRow("address 248") << "248"
                                 << "57600" << int(QMessageBox::Warning) << error_caption_text << "247";
    QTest::newRow("address -1") << "-1"
                                << "57600" << int(QMessageBox::Warning) << error_caption_text << "247";
    QTest::newRow("no speed item") << "51"
                                   << "12345" << int(QMessageBox::Warning) << error_caption_text
                                   << "Не выбрана скорость UART.";
    QTest::newRow("address not an integer") << "5x"
                                            << "57600" << int(QMessageBox::Critical) << title << "5x";
}

void WindowOpsTest::saveRefused() {
    QFETCH(QString, address);
    QFETCH(QString, speed);
    QFETCH(int, icon);
    QFETCH(QString, box_caption);
    QFETCH(QString, text_part);
    connect_to_device();
    control<QLineEdit>("mb_addr")->setText(address);
    control<QComboBox>("mb_uartspeed")->setEditText(speed);

    click("Button20");

    QVERIFY(take_log().isEmpty());
    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(int(shown.front().icon), icon);
    QCOMPARE(shown.front().caption, box_caption);
    QVERIFY2(shown.front().text.contains(text_part), qPrintable(shown.front().text));
    QCOMPARE(control<QLineEdit>("net_addr")->text(), QStringLiteral("50"));
    QCOMPARE(form->panel_state().link.slave(), 50);
}

void WindowOpsTest::reset_data() {
    QTest::addColumn<QString>("net_addr");
    QTest::addColumn<int>("address_after");
    QTest::addColumn<bool>("error_box");
    QTest::newRow("back to 50") << "50" << 50 << false;
    // The link's own address, not the text typed into net_addr since the connect.
    QTest::newRow("net_addr typed since the connect") << "5x" << 50 << false;
}

void WindowOpsTest::reset() {
    QFETCH(QString, net_addr);
    QFETCH(int, address_after);
    QFETCH(bool, error_box);
    connect_to_device();
    control<QLineEdit>("net_addr")->setText(net_addr);

    click("reset_settings");

    QCOMPARE(take_log(), QStringList{write_line(reg_cmd, cmd_net_reset, service_address)});
    QCOMPARE(shown.size(), std::size_t(error_box ? 1 : 0));
    if (error_box) {
        QCOMPARE(shown.front().icon, QMessageBox::Critical);
        QCOMPARE(shown.front().caption, title);
        QVERIFY(shown.front().text.contains(net_addr));
    }
    tick();
    QCOMPARE(take_log(), poll_lines(address_after));
}

// ---- the upload ----

void WindowOpsTest::uploadLands_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("slot");
    QTest::addColumn<QStringList>("sequence"); // the upload's own requests, when checked in full
    QTest::addColumn<QString>("summary");
    QTest::newRow("ABC into slot 2") << QByteArray("ABC") << 2
                                     << QStringList{write_line(reg_data, 1),
                                                    write_line(reg_data + 1, 2),
                                                    write_line(reg_data + 2, 0),
                                                    write_line(reg_data + 3, 3),
                                                    write_line(reg_cmd, cmd_erase),
                                                    read_line(reg_cmd),
                                                    QStringLiteral("50 10 10 16961 67"),
                                                    write_line(reg_arg, 3),
                                                    write_line(reg_cmd, cmd_chunk),
                                                    read_line(reg_cmd),
                                                    write_line(reg_data, 0),
                                                    write_line(reg_data + 1, 3),
                                                    write_line(reg_arg, 2),
                                                    write_line(reg_cmd, cmd_commit),
                                                    read_line(reg_cmd)}
                                     << "3c [1 b/s]";
    QTest::newRow("empty file into slot 0") << QByteArray() << 0
                                            << QStringList{write_line(reg_data, 1),
                                                           write_line(reg_data + 1, 0),
                                                           write_line(reg_data + 2, 0),
                                                           write_line(reg_data + 3, 0),
                                                           write_line(reg_cmd, cmd_erase),
                                                           read_line(reg_cmd),
                                                           write_line(reg_data, 0),
                                                           write_line(reg_data + 1, 0),
                                                           write_line(reg_arg, 0),
                                                           write_line(reg_cmd, cmd_commit),
                                                           read_line(reg_cmd)}
                                            << "1c [0 b/s]";
    QByteArray large(70000, '\0');
    for (int i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 + i / 251);
    // 292 chunks: the start, two readings per chunk and the end, one second apart.
    QTest::newRow("70000 bytes into slot 7") << large << 7 << QStringList{} << "585c [119 b/s]";
}

void WindowOpsTest::uploadLands() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, slot);
    QFETCH(QStringList, sequence);
    QFETCH(QString, summary);
    connect_to_device();
    fill_list();
    select_row(slot);
    chooser_answer = make_file(bytes);
    timer()->setInterval(0); // ticks at every pump: Button5's guard must keep the poll off the line
    std::uint32_t now = 0;
    form->set_tick_clock([&now] { return now += 1000; });
    record_samples();

    click("Button5");
    timer()->stop();
    QVERIFY(form->wait_for_device());

    QCOMPARE(chooser_calls, 1);
    QCOMPARE(control<QLineEdit>("Edit4")->text(), chooser_answer);
    const std::optional<std::vector<std::uint8_t>> stored = device->slot(slot);
    QVERIFY(stored.has_value());
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(stored->data()), int(stored->size())), bytes);
    // The ticks once the upload has ended poll again; none polled before.
    QStringList log = take_log();
    while (!log.isEmpty() && is_poll(log.last()))
        log.removeLast();
    QVERIFY(std::none_of(log.begin(), log.end(), is_poll));
    if (!sequence.isEmpty())
        QCOMPARE(log, sequence + refresh_lines());
    else
        QCOMPARE(log.mid(log.size() - refresh_lines().size()), refresh_lines());
    QCOMPARE(lv()->topLevelItem(slot)->text(1), QString::number(bytes.size()));
    QCOMPARE(control<QLabel>("Label3")->text(), summary);
    // An empty file's bar shows empty, not the moving busy indicator of an empty range.
    const QProgressBar *pg = dialog()->findChild<QProgressBar *>("pg");
    QCOMPARE(pg->maximum(), bytes.isEmpty() ? 1 : bytes.size());
    QCOMPARE(pg->value(), bytes.size());
    // The line under the bar ends at the whole file.
    const QString progress = dialog()->progress_line();
    QVERIFY2(progress.startsWith(QStringLiteral("Слот %1 · ").arg(slot)), qPrintable(progress));
    QVERIFY2(progress.endsWith(QStringLiteral(" байт · 100 % · осталось 0 с")), qPrintable(progress));

    // The dialog, shown and centred, went from the erase to the chunks; Button5 stayed off to the end. The first
    // check point comes before the erase, where a cancel pressed while the upload waited its turn is taken.
    QVERIFY(samples.size() >= 3);
    QCOMPARE(samples.front().dialog_caption, QStringLiteral("Загрузка"));
    QCOMPARE(samples[1].dialog_caption, QStringLiteral("Erase flash..."));
    QCOMPARE(samples.back().dialog_caption, QStringLiteral("Uploading file..."));
    for (const Sample &at : samples) {
        QVERIFY(at.dialog_visible);
        QVERIFY(!at.button5_enabled);
        QVERIFY(!at.any_operation_enabled);
        QVERIFY2(at.dialog_offset.manhattanLength() <= 2,
                 qPrintable(QStringLiteral("%1, %2").arg(at.dialog_offset.x()).arg(at.dialog_offset.y())));
    }
    // The rate shows while chunks go out.
    QCOMPARE(std::any_of(samples.begin(), samples.end(),
                         [](const Sample &at) {
                             return at.rate_text.endsWith(QStringLiteral(" b/s")) && !at.rate_text.contains('[');
                         }),
             !bytes.isEmpty());
    QVERIFY(dialog()->isHidden());
    for (const char *name : operation_buttons)
        QVERIFY2(button(name)->isEnabled(), name);
    QVERIFY(shown.empty());
}

void WindowOpsTest::uploadCancelled_data() {
    QTest::addColumn<int>("chunks_before_cancel"); // 0: during the erase wait
    QTest::addColumn<int>("chunks_sent");
    QTest::newRow("during the erase") << 0 << 1;
    QTest::newRow("during the chunk loop") << 2 << 2;
}

void WindowOpsTest::uploadCancelled() {
    QFETCH(int, chunks_before_cancel);
    QFETCH(int, chunks_sent);
    device->set_busy_polls(2);
    connect_to_device();
    fill_list();
    select_row(4);
    const QByteArray bytes(1000, 'x');
    chooser_answer = make_file(bytes);
    bool visible_at_cancel = false;
    at_pump(
        [&] {
            if (chunks_before_cancel == 0)
                return dialog()->windowTitle() == QStringLiteral("Erase flash...");
            return log_count(QStringLiteral("50 10 ")) == chunks_before_cancel;
        },
        [&] {
            visible_at_cancel = dialog()->isVisible();
            dialog()->findChild<QPushButton *>("Button1")->click();
        });

    click("Button5");

    QVERIFY(visible_at_cancel);
    const QStringList log = take_log();
    QCOMPARE(int(std::count_if(log.begin(), log.end(), [](const QString &line) { return line.startsWith("50 10 "); })),
             chunks_sent);
    // The commit names the whole file's size and the slot, and its wait ends after one read.
    const QStringList commit{write_line(reg_data, 0), write_line(reg_data + 1, 1000),
                             write_line(reg_arg, 4),  write_line(reg_cmd, cmd_commit),
                             read_line(reg_cmd),      write_line(reg_data, 0)};
    const int at = int(log.indexOf(commit.front(), log.indexOf(write_line(reg_cmd, cmd_chunk))));
    QVERIFY(at > 0);
    QCOMPARE(log.mid(at, commit.size()), commit);
    QCOMPARE(device->slot(4)->size(), std::size_t(chunks_sent * 240));
    QVERIFY(dialog()->isHidden());
    QVERIFY(!form->panel_state().stop_requested);
    QCOMPARE(lv()->topLevelItemCount(), slot_count);
    QVERIFY(button("Button5")->isEnabled());
    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().icon, QMessageBox::NoIcon);
    QCOMPARE(shown.front().caption, QStringLiteral("Загрузка"));
    QCOMPARE(shown.front().text, QStringLiteral("Загрузка отменена: в слоте 4 сохранено %1 из 1 000 байт.")
                                     .arg(QString::fromStdString(tonalit::grouped_number(chunks_sent * 240))));
    QVERIFY(control<QLabel>("Label3")->text().contains(QStringLiteral("c [")));
}

void WindowOpsTest::incompleteUploadOffersToSendAgain_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("Да: sent again and landed") << true;
    QTest::newRow("Нет: left as it is") << false;
}

// The line loses the second chunk's command: the slot is short, and the box asks whether to send again.
void WindowOpsTest::incompleteUploadOffersToSendAgain() {
    QFETCH(bool, yes);
    sim::Options options;
    options.line.pick = [chunk_commands = 0](const sim::Request &r) mutable {
        const bool chunk_command = r == sim::Request{50, 0x06, reg_cmd, {cmd_chunk}};
        return chunk_command && ++chunk_commands == 2 ? sim::FrameFault::lose_request : sim::FrameFault::none;
    };
    start_device(std::move(options));
    std::vector<QMessageBox::StandardButtons> offered;
    form->set_message_presenter(
        [&](QMessageBox::Icon icon, const QString &caption, const QString &text, QMessageBox::StandardButtons buttons) {
            shown.push_back({icon, caption, text});
            offered.push_back(buttons);
            return yes ? QMessageBox::Yes : QMessageBox::No;
        });
    connect_to_device();
    fill_list();
    select_row(6);
    const QByteArray bytes(700, 'q');
    chooser_answer = make_file(bytes);

    click("Button5");

    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().icon, QMessageBox::NoIcon);
    QCOMPARE(shown.front().caption, error_caption_text);
    QCOMPARE(shown.front().text, QStringLiteral("Файл загружен не полностью."));
    QCOMPARE(offered.front(), QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(chooser_calls, 1); // the same file, into the same slot
    QCOMPARE(log_count(write_line(reg_cmd, cmd_erase)), yes ? 2 : 1);
    QCOMPARE(device->slot(6)->size(), yes ? std::size_t(700) : std::size_t(460));
    QCOMPARE(lv()->topLevelItem(6)->text(1), yes ? QStringLiteral("700") : QStringLiteral("460"));
    QVERIFY(dialog()->isHidden());
    QVERIFY(button("Button5")->isEnabled());
}

// The first send comes out short; "Отмена" pressed in its final refresh ends that slot's wait only, and the
// dialog stays. After Да, the re-send shows the dialog with "Отмена" ready, and a cancel in its chunks stops it.
void WindowOpsTest::resendShowsTheDialogAndCanBeCancelled() {
    sim::Options options;
    options.busy_polls = 1;
    options.line.pick = [chunk_commands = 0](const sim::Request &r) mutable {
        const bool chunk_command = r == sim::Request{50, 0x06, reg_cmd, {cmd_chunk}};
        return chunk_command && ++chunk_commands == 2 ? sim::FrameFault::lose_request : sim::FrameFault::none;
    };
    start_device(std::move(options));
    form->set_message_presenter(
        [&](QMessageBox::Icon icon, const QString &caption, const QString &text, QMessageBox::StandardButtons) {
            shown.push_back({icon, caption, text});
            return QMessageBox::Yes;
        });
    connect_to_device();
    fill_list();
    select_row(6);
    chooser_answer = make_file(QByteArray(700, 'q'));
    auto *cancel = dialog()->findChild<QPushButton *>("Button1");
    bool first_cancelled = false, second_cancelled = false, shown_at_resend = false, ready_at_resend = false;
    form->set_pump_hook([&] {
        const QStringList log = [this] {
            QStringList lines;
            for (const Request &request : device->log())
                lines << QString::fromStdString(request.text());
            return lines;
        }();
        const int erases = int(log.count(write_line(reg_cmd, cmd_erase)));
        if (!first_cancelled && erases == 1 && log.last() == read_line(reg_cmd) &&
            log.lastIndexOf(write_line(reg_data, 3)) > log.lastIndexOf(write_line(reg_cmd, cmd_commit))) {
            first_cancelled = true;
            cancel->click();
        } else if (!second_cancelled && erases == 2 &&
                   log.lastIndexOf(write_line(reg_cmd, cmd_chunk)) > log.lastIndexOf(write_line(reg_cmd, cmd_erase))) {
            second_cancelled = true;
            shown_at_resend = dialog()->isVisible();
            ready_at_resend = cancel->isEnabled();
            cancel->click();
        }
    });

    click("Button5");

    QVERIFY(first_cancelled);
    QVERIFY(second_cancelled);
    QVERIFY(shown_at_resend);
    QVERIFY(ready_at_resend);
    QCOMPARE(shown.size(), std::size_t(2));
    QCOMPARE(shown[0].text, QStringLiteral("Файл загружен не полностью."));
    QCOMPARE(shown[1].text, QStringLiteral("Загрузка отменена: в слоте 6 сохранено 240 из 700 байт."));
    QCOMPARE(device->slot(6)->size(), std::size_t(240));
    QVERIFY(dialog()->isHidden());
    QVERIFY(button("Button5")->isEnabled());
}

void WindowOpsTest::otherRowMidUploadKeepsTheSlot() {
    connect_to_device();
    fill_list();
    select_row(2);
    chooser_answer = make_file(QByteArray(600, 'y'));
    at_pump([this] { return dialog()->windowTitle() == QStringLiteral("Uploading file..."); },
            [this] { select_row(6); });

    click("Button5");

    QVERIFY(log_has(write_line(reg_arg, 2)));
    QVERIFY(!log_has(write_line(reg_arg, 6)));
    QCOMPARE(device->slot(2)->size(), std::size_t(600));
    QVERIFY(!device->slot(6).has_value());
}

void WindowOpsTest::uploadOpenFailure() {
    connect_to_device();
    fill_list();
    select_row(1);
    chooser_answer = files->filePath(QStringLiteral("missing.wav"));
    click("Button5");

    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().icon, QMessageBox::NoIcon);
    QCOMPARE(shown.front().caption, error_caption_text);
    QCOMPARE(shown.front().text, QStringLiteral("Не могу открыть файл."));
    QCOMPARE(take_log(), refresh_lines()); // no register of the upload, then the refresh
    QCOMPARE(control<QLineEdit>("Edit4")->text(), chooser_answer);
    QCOMPARE(control<QLabel>("Label3")->text(), QStringLiteral("0c [0 b/s]"));
    QVERIFY(dialog()->isHidden());
    QVERIFY(button("Button5")->isEnabled());
}

void WindowOpsTest::uploadEarlyExits_data() {
    QTest::addColumn<bool>("row_selected");
    QTest::addColumn<bool>("chooser_cancels");
    QTest::addColumn<bool>("linked");
    QTest::addColumn<int>("chooser_calls_expected");
    QTest::addColumn<bool>("edit4_set");
    QTest::newRow("no selected row") << false << false << true << 0 << false;
    QTest::newRow("open dialog cancelled") << true << true << true << 1 << false;
    QTest::newRow("no link") << true << false << false << 1 << true;
}

void WindowOpsTest::uploadEarlyExits() {
    QFETCH(bool, row_selected);
    QFETCH(bool, chooser_cancels);
    QFETCH(bool, linked);
    QFETCH(int, chooser_calls_expected);
    QFETCH(bool, edit4_set);
    connect_to_device();
    fill_list();
    if (!linked)
        click("Button1");
    lv()->clearSelection();
    if (row_selected)
        select_row(0);
    const QString path = make_file("abc");
    chooser_answer = chooser_cancels ? QString() : path;
    record_samples();

    click("Button5");

    QCOMPARE(chooser_calls, chooser_calls_expected);
    QCOMPARE(control<QLineEdit>("Edit4")->text(), edit4_set ? path : QStringLiteral("playlist.txt"));
    QVERIFY(take_log().isEmpty());
    QVERIFY(samples.empty());
    QVERIFY(dialog()->isHidden());
    QVERIFY(button("Button5")->isEnabled());
    QCOMPARE(control<QLabel>("Label3")->text(), QStringLiteral("0"));
    QVERIFY(shown.empty());
}

// Esc and a close request leave the dialog as it is. "Отмена" with no upload behind it stops nothing, and
// keeps the dialog until an upload's end hides it.
void WindowOpsTest::progressDialogKeys() {
    dialog()->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog()));

    QTest::keyClick(dialog(), Qt::Key_Escape);
    QVERIFY(!dialog()->close());
    QVERIFY(dialog()->isVisible());
    QVERIFY(!form->stop_requested());

    QTest::mouseClick(dialog()->findChild<QPushButton *>("Button1"), Qt::LeftButton);
    QVERIFY(dialog()->isVisible());
    QVERIFY(!dialog()->findChild<QPushButton *>("Button1")->isEnabled());
    QVERIFY(!form->stop_requested());
}

// ---- closing the window while an operation waits ----

void WindowOpsTest::closeDuringOperation_data() {
    QTest::addColumn<QString>("button_name");
    QTest::addColumn<QString>("close_when"); // the request after which the window is closed
    QTest::addColumn<bool>("never_idle");    // the device keeps the command busy, so the wait goes on
    QTest::newRow("refresh") << "Button6" << write_line(reg_cmd, cmd_slot_info) << true;
    QTest::newRow("upload's erase wait") << "Button5" << write_line(reg_cmd, cmd_erase) << true;
    QTest::newRow("upload's commit wait") << "Button5" << write_line(reg_cmd, cmd_commit) << false;
}

// As the program runs: the application's event loop, the window closed by the operator from inside the
// wait, the loop ending with code 0 and the window destroyed after it.
void WindowOpsTest::closeDuringOperation() {
    QFETCH(QString, button_name);
    QFETCH(QString, close_when);
    QFETCH(bool, never_idle);
    connect_to_device();
    fill_list();
    if (never_idle)
        device->set_fault(Fault::never_idle);
    select_row(5);
    chooser_answer = make_file(QByteArray(500, 'z'));
    int requests_at_close = -1;
    bool dialog_visible_at_close = false;
    at_pump([&] { return log_has(close_when); },
            [&] {
                dialog_visible_at_close = dialog()->isVisible();
                requests_at_close = int(device->log().size());
                form->close();
            });
    QTimer watchdog; // only catches a hang
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    watchdog.start(30000);
    QTimer::singleShot(0, button(button_name.toLatin1()), &QPushButton::click);

    const int code = QCoreApplication::exec();

    QCOMPARE(code, 0);
    QVERIFY(requests_at_close > 0);
    QCOMPARE(int(device->log().size()), requests_at_close);
    QCOMPARE(dialog_visible_at_close, button_name == QLatin1String("Button5"));
    QVERIFY(!form->panel_state().link.is_open());
    QVERIFY(form->isHidden());
    QVERIFY(dialog()->isHidden());
    QVERIFY(shown.empty());
    form.reset();
}

// ---- the operator's input while the device thread waits on a silent line ----

void WindowOpsTest::operatorActsWithinOneRequest_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("disconnect during a refresh") << "disconnect";
    QTest::newRow("close during a refresh") << "close";
    QTest::newRow("cancel during the commit wait") << "cancel";
}

// The device falls silent while an operation waits on it. The operator's click, made while the device thread
// is inside a request, is shown at once and ends the operation after at most the request in flight.
void WindowOpsTest::operatorActsWithinOneRequest() {
    QFETCH(QString, action);
    connect_to_device();
    fill_list();
    device->set_busy_polls(2); // each wait reads at least once more, and finds the device silent
    select_row(3);
    chooser_answer = make_file(QByteArray(300, 'q'));
    const QString silent_from =
        action == QLatin1String("cancel") ? write_line(reg_cmd, cmd_commit) : write_line(reg_cmd, cmd_slot_info);
    int requests_at_click = -1;
    bool busy_after_click = false;
    QString caption_after_click;
    const auto act = [&] {
        requests_at_click = int(device->log().size());
        if (action == QLatin1String("disconnect"))
            QTest::mouseClick(button("Button1"), Qt::LeftButton);
        else if (action == QLatin1String("close"))
            form->close();
        else
            QTest::mouseClick(dialog()->findChild<QPushButton *>("Button1"), Qt::LeftButton);
        busy_after_click = !form->wait_for_device(0);
        caption_after_click = button("Button1")->text();
        if (action == QLatin1String("cancel")) {
            // The refresh after the commit finds the device again.
            device->set_busy_polls(0);
            device->set_fault(Fault::none);
        }
    };
    // The click comes from a timer while the device thread waits for an answer that does not come.
    at_pump([&] { return log_has(silent_from); },
            [&] {
                device->set_fault(Fault::silent);
                QTimer::singleShot(150, form.get(), act);
            });

    click(action == QLatin1String("cancel") ? "Button5" : "Button6");

    QVERIFY(requests_at_click > 0);
    if (action == QLatin1String("cancel")) {
        // The commit wait left after the read in flight; the slot list was read again.
        const QStringList after = take_log().mid(requests_at_click);
        QVERIFY2(after.indexOf(write_line(reg_data, 0)) <= 1, qPrintable(after.join(" | ")));
        QVERIFY2(after.mid(after.indexOf(write_line(reg_data, 0))) == refresh_lines(), qPrintable(after.join(" | ")));
        QVERIFY(dialog()->isHidden());
        // The whole file went before the cancel: the upload keeps its own result, the slot's size checked.
        QVERIFY(shown.empty());
        QCOMPARE(lv()->topLevelItem(3)->text(1), QStringLiteral("300"));
        return;
    }
    // The window answered while the device thread was still in its request (a close waits for that request).
    QCOMPARE(busy_after_click, action == QLatin1String("disconnect"));
    QVERIFY(int(device->log().size()) <= requests_at_click + 1);
    QVERIFY(!form->panel_state().link.is_open());
    if (action == QLatin1String("disconnect")) {
        QCOMPARE(caption_after_click, QStringLiteral("Cоединение"));
        QCOMPARE(control<QLabel>("temp_l")->text(), QStringLiteral("Температура: ..."));
        for (const char *name : operation_buttons)
            QVERIFY2(button(name)->isEnabled(), name);
    }
    QVERIFY(shown.empty());
}

// A disconnect and a connect at once, inside an upload's erase wait: the upload ends on the old link, and the
// new connect's first request goes out only after it has ended.
void WindowOpsTest::reconnectWaitsForTheOldOperation() {
    device->set_busy_polls(1000);
    connect_to_device();
    fill_list();
    select_row(2);
    chooser_answer = make_file(QByteArray(500, 'r'));
    int requests_at_clicks = -1;
    at_pump([this] { return log_has(write_line(reg_cmd, cmd_erase)); },
            [&] {
                requests_at_clicks = int(device->log().size());
                QTest::mouseClick(button("Button1"), Qt::LeftButton);
                QTest::mouseClick(button("Button1"), Qt::LeftButton);
            });

    click("Button5");
    QVERIFY(form->wait_for_device()); // the reconnect was posted while press waited for the upload

    const QStringList after = take_log().mid(requests_at_clicks);
    QCOMPARE(after, QStringList{read_line(reg_masterdev)});
    QCOMPARE(button("Button1")->text(), QStringLiteral("Завершить сеанс"));
    QVERIFY(form->panel_state().link.is_open());
    QVERIFY(dialog()->isHidden());
    QVERIFY(button("Button5")->isEnabled());
    // The upload cut by the disconnect says so.
    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().caption, QStringLiteral("Загрузка"));
    QCOMPARE(shown.front().text, QStringLiteral("Загрузка прервана: соединение закрыто, отправлено 0 из 500 байт."));
}

int main(int argc, char **argv) {
    PanelApplication app(argc, argv);
    WindowOpsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_ops_test.moc"
