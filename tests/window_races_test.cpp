// Clicks that queue behind each other on the device thread, and cancels that land where an operation could not
// be reached before: each case drives the real window offscreen against the simulated device and judges what
// the screen shows and what the device received.

#include "registers.h"
#include "tform2.h"
#include "window_fixture.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include "exchange_log_page.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tonalit;

namespace {

const QString unresponsive_text = QStringLiteral("Устройство не отвечает.");

QString write_line(int reg, int value, int address = 50) {
    return QStringLiteral("%1 06 %2 %3").arg(address).arg(reg).arg(value);
}
QString read_line(int reg, int count = 1, int address = 50) {
    return QStringLiteral("%1 03 %2 %3").arg(address).arg(reg).arg(count);
}

struct Shown {
    QMessageBox::Icon icon;
    QString caption, text;
};

} // namespace

class WindowRacesTest : public QObject, private test::WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void saveThenReset();
    void saveThenDisconnect();
    void commandWhoseSlotIsLost_data();
    void commandWhoseSlotIsLost();
    void cancelAfterTheLastChunk_data();
    void cancelAfterTheLastChunk();
    void refusedConnectKeepsTheCounters();
    void rowsOfAnotherConnection();
    void cancelWhileTheUploadWaitsItsTurn();
    void queuedUploadLeft_data();
    void queuedUploadLeft();
    void logFileOnAStalledPipe();

private:
    void start(sim::Options options = {});
    QTreeWidget *lv() const { return control<QTreeWidget>("lv"); }
    QString row_text(int slot) const { return lv()->topLevelItem(slot)->text(1); }
    QString make_file(const QByteArray &bytes);
    // The device's log lines as they stand, left in the log.
    QStringList log_lines() const;

    std::vector<Shown> shown;
    QTemporaryDir files;
    QString chooser_answer;
    // Set by a test's device: a request that holds its answer while hold is raised.
    std::function<bool(const sim::Request &)> hold_when;
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
};

void WindowRacesTest::cleanup() {
    hold = false;
    held = false;
    form.reset();
    device.reset();
    shown.clear();
}

void WindowRacesTest::start(sim::Options options) {
    options.on_request = [this](const sim::Request &request) {
        if (!hold || !hold_when || !hold_when(request))
            return;
        held = true;
        while (hold)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    device = std::make_unique<sim::Device>(std::move(options));
    open_window([this](QMessageBox::Icon icon, const QString &caption, const QString &text) {
        shown.push_back({icon, caption, text});
    });
    hold_poll();
    form->set_file_chooser([this] { return chooser_answer; });
}

QString WindowRacesTest::make_file(const QByteArray &bytes) {
    const QString path = files.filePath(QStringLiteral("sound.bin"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QStringList WindowRacesTest::log_lines() const {
    QStringList lines;
    for (const sim::Request &request : device->log())
        lines << QString::fromStdString(request.text());
    return lines;
}

// "Сохранить", then "Сброс сетевых настроек" before the save has ended: the reset goes back to the address the
// save set, and net_addr shows it.
void WindowRacesTest::saveThenReset() {
    start();
    connect_to_device();
    control<QLineEdit>("mb_addr")->setText(QStringLiteral("51"));

    control<QPushButton>("Button20")->click();
    control<QPushButton>("reset_settings")->click();
    QVERIFY(form->wait_for_device());

    QCOMPARE(take_log(),
             (QStringList{write_line(reg_addr, 51), write_line(reg_uartspeed, 4, 51), write_line(reg_masterdev, 0, 51),
                          write_line(reg_cmd, cmd_net_save, 51), write_line(reg_cmd, cmd_net_reset, service_address)}));
    QCOMPARE(control<QLineEdit>("net_addr")->text(), QStringLiteral("51"));
    QCOMPARE(form->panel_state().link.slave(), 51);
    QVERIFY(shown.empty());
}

// "Сохранить", then "Завершить сеанс" at once, while the device thread still finishes a status poll: the save
// finds its connection left, sends nothing, and net_addr keeps its text.
void WindowRacesTest::saveThenDisconnect() {
    start();
    connect_to_device();
    control<QLineEdit>("mb_addr")->setText(QStringLiteral("51"));
    hold_when = [](const sim::Request &request) {
        return request.function == 0x03 && request.first_register == reg_state;
    };
    hold = true;
    form->Timer1Timer();
    QTRY_VERIFY(held);

    control<QPushButton>("Button20")->click();
    control<QPushButton>("Button1")->click();
    hold = false;
    QVERIFY(form->wait_for_device());

    const QStringList log = take_log();
    QCOMPARE(log.size(), 3); // the poll's reads, and nothing of the save
    QCOMPARE(log.last(), read_line(reg_state));
    QCOMPARE(control<QLineEdit>("net_addr")->text(), QStringLiteral("50"));
    QCOMPARE(device->address(), 50);
    QVERIFY(!form->panel_state().link.is_open());
    QVERIFY(shown.empty());
}

void WindowRacesTest::commandWhoseSlotIsLost_data() {
    QTest::addColumn<QString>("button_name");
    QTest::newRow("Играть") << "Button18";
    QTest::newRow("Удалить") << "Button3";
}

// The line loses the slot number of "play 2" or "delete 2" three times while the parameter window still holds
// slot 4: the command code is not sent, and the operator is told.
void WindowRacesTest::commandWhoseSlotIsLost() {
    QFETCH(QString, button_name);
    start();
    device->set_slot(2, {2, 2});
    device->set_slot(4, {4, 4, 4, 4});
    connect_to_device();
    click("Button6");
    take_log();
    device->set_reg(reg_data, 4);
    sim::LineFaults faults;
    faults.pick = [](const sim::Request &request) {
        return request == sim::Request{50, 0x06, reg_data, {2}} ? sim::FrameFault::lose_request : sim::FrameFault::none;
    };
    device->set_line_faults(faults);
    lv()->setCurrentItem(lv()->topLevelItem(2));

    click(button_name.toLatin1());

    QCOMPARE(take_log(), QStringList{write_line(reg_remote, 1)}); // the slot's three writes never arrived
    QVERIFY(device->slot(4).has_value());
    QVERIFY(device->slot(2).has_value());
    QCOMPARE(device->reg(reg_state), std::uint16_t(0));
    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().icon, QMessageBox::NoIcon);
    QCOMPARE(shown.front().caption, QStringLiteral("Ошибка"));
    QCOMPARE(shown.front().text, unresponsive_text);
    QCOMPARE(row_text(2), QStringLiteral("2"));
    QCOMPARE(row_text(4), QStringLiteral("4"));
    QVERIFY(control<QPushButton>("Button6")->isEnabled());
}

void WindowRacesTest::cancelAfterTheLastChunk_data() {
    QTest::addColumn<int>("cancel_slot"); // -1: in the commit wait; else in that slot's wait of the final refresh
    QTest::addColumn<QString>("box");     // empty: none
    QTest::newRow("in the commit wait") << -1 << QString();
    QTest::newRow("in the uploaded slot's report wait") << 2 << QStringLiteral("Не удалось проверить загрузку.");
    QTest::newRow("in another slot's report wait") << 5 << QString();
}

// The whole file went and the commit was answered; then "Отмена". On a device that puts a slot report in place
// only when its command is done, the report read after a stopped wait is not a size: that row shows "...", and
// the upload's check never takes it. The upload keeps its own result.
void WindowRacesTest::cancelAfterTheLastChunk() {
    QFETCH(int, cancel_slot);
    QFETCH(QString, box);
    sim::Options options;
    options.busy_polls = 2;
    options.fault = sim::Fault::late_report;
    start(std::move(options));
    device->set_slot(1, {1, 1}); // its report leaves 0 in the high half the uploaded slot's stale report shows
    connect_to_device();
    click("Button6");
    take_log();
    lv()->setCurrentItem(lv()->topLevelItem(2));
    chooser_answer = make_file(QByteArray(500, 'u'));
    bool cancelled = false;
    form->set_pump_hook([&] {
        const QStringList log = log_lines();
        if (cancelled || log.isEmpty() || log.last() != read_line(reg_cmd))
            return;
        const qsizetype commit = log.lastIndexOf(write_line(reg_cmd, cmd_commit));
        if (commit < 0)
            return;
        const bool at = cancel_slot < 0 ? log.size() == commit + 2
                                        : log.lastIndexOf(write_line(reg_data, cancel_slot)) > commit &&
                                              log.lastIndexOf(write_line(reg_data, cancel_slot)) == log.size() - 3;
        if (!at)
            return;
        cancelled = true;
        control<QPushButton>(form->progress_dialog(), "Button1")->click();
    });

    click("Button5");

    QVERIFY(cancelled);
    QCOMPARE(device->slot(2)->size(), std::size_t(500));
    QCOMPARE(row_text(2), cancel_slot == 2 ? QStringLiteral("...") : QStringLiteral("500"));
    if (cancel_slot >= 0)
        QCOMPARE(row_text(cancel_slot), QStringLiteral("..."));
    QCOMPARE(row_text(1), QStringLiteral("2"));
    QCOMPARE(shown.size(), std::size_t(box.isEmpty() ? 0 : 1));
    if (!box.isEmpty())
        QCOMPARE(shown.front().text, box);
    QVERIFY(form->progress_dialog()->isHidden());
    QVERIFY(control<QPushButton>("Button5")->isEnabled());
}

// A connect refused before the port opens (a speed text that is not a number) leaves the counters as they were.
void WindowRacesTest::refusedConnectKeepsTheCounters() {
    start();
    connect_to_device();
    tick();
    form->LogTimerTimer();
    const QString sent = text_of("Label1"), good = text_of("Label2");
    QCOMPARE(sent, QStringLiteral("4")); // the connect's master-flag read and the poll's three
    click("Button1");
    control<QComboBox>("uartspeed_cb")->setEditText(QStringLiteral("fast"));

    click("Button1");
    form->LogTimerTimer();

    QCOMPARE(shown.size(), std::size_t(1));
    QVERIFY(shown.front().text.contains(QStringLiteral("fast")));
    QCOMPARE(text_of("Label1"), sent);
    QCOMPARE(text_of("Label2"), good);
    QVERIFY(!form->panel_state().link.is_open());
    QCOMPARE(control<QPushButton>("Button1")->text(), QStringLiteral("Cоединение"));
    // The next press connects again, and the counters start from that connect.
    control<QComboBox>("uartspeed_cb")->setCurrentIndex(4);
    click("Button1");
    form->LogTimerTimer();
    QVERIFY(form->panel_state().link.is_open());
    QCOMPARE(text_of("Label1"), QStringLiteral("1"));
}

// The list read from one device, a refresh of it cut by "Завершить сеанс", and a connect to another device: the
// rows of the first are greyed and say they are not this device's, none of the cut refresh's rows comes as this
// one's, and this connection's refresh replaces them all.
void WindowRacesTest::rowsOfAnotherConnection() {
    start();
    device->set_slot(2, {1, 2, 3});
    sim::Device other;
    connect_to_device();
    click("Button6");
    QCOMPARE(row_text(2), QStringLiteral("3"));
    const auto marked = [this](int row) {
        const QTreeWidgetItem *item = lv()->topLevelItem(row);
        return item->toolTip(0) ==
                   QStringLiteral("Прочитано при прежнем подключении, не с этого устройства: нажмите «Обновить»") &&
               item->toolTip(1) == item->toolTip(0) &&
               item->foreground(1).color() == lv()->palette().color(QPalette::Disabled, QPalette::Text);
    };
    QVERIFY(!marked(2));

    // The refresh waits in slot 3's report when the operator leaves and connects to the other device.
    hold_when = [](const sim::Request &request) { return request == sim::Request{50, 0x06, reg_data, {3}}; };
    hold = true;
    control<QPushButton>("Button6")->click();
    QTRY_VERIFY(held);
    // The rows of slots 0 to 2 were posted before slot 3's write went out; on a loaded machine the window may
    // not have shown them yet, and a row that comes after the operator left the connection is dropped.
    QTRY_COMPARE(lv()->topLevelItemCount(), 3);
    control<QPushButton>("Button1")->click();
    set_port(QString::fromStdString(other.port()));
    control<QPushButton>("Button1")->click();
    hold = false;
    QVERIFY(form->wait_for_device());
    QVERIFY(form->panel_state().link.is_open());
    QCOMPARE(control<QPushButton>("Button1")->text(), QStringLiteral("Завершить сеанс"));
    QCOMPARE(lv()->topLevelItemCount(), 3); // the cut refresh's rows 0 to 2, and none after the connect
    for (int row = 0; row < lv()->topLevelItemCount(); ++row)
        QVERIFY2(marked(row), qPrintable(QString::number(row)));
    QVERIFY(shown.empty());

    click("Button6");
    QCOMPARE(lv()->topLevelItemCount(), slot_count);
    QCOMPARE(row_text(2), QStringLiteral("Пусто"));
    for (int row = 0; row < slot_count; ++row)
        QVERIFY(!marked(row));
}

// "Отмена" pressed while the upload still waits in the device thread's queue behind a slow status poll: the
// dialog stays until the upload has taken the cancel in, nothing of the upload is written, and the operator is
// told that the slot is as it was. A second press does nothing more.
void WindowRacesTest::cancelWhileTheUploadWaitsItsTurn() {
    start();
    device->set_slot(3, {9, 9});
    connect_to_device();
    click("Button6");
    take_log();
    lv()->setCurrentItem(lv()->topLevelItem(3));
    chooser_answer = make_file(QByteArray(2000, 'c'));
    hold_when = [](const sim::Request &request) {
        return request.function == 0x03 && request.first_register == reg_state;
    };
    hold = true;
    form->Timer1Timer();
    QTRY_VERIFY(held);

    control<QPushButton>("Button5")->click();
    TForm2 *dialog = form->progress_dialog();
    QVERIFY(dialog->isVisible());
    auto *cancel = control<QPushButton>(dialog, "Button1");
    cancel->click();
    cancel->click();
    QVERIFY(dialog->isVisible());
    QVERIFY(form->stop_requested());
    hold = false;
    QVERIFY(form->wait_for_device());

    const QStringList log = take_log();
    QCOMPARE(log.size(), 3); // the poll's three reads, and nothing of the upload
    QCOMPARE(device->slot(3), std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9, 9}));
    QCOMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().icon, QMessageBox::NoIcon);
    QCOMPARE(shown.front().caption, QStringLiteral("Загрузка"));
    QCOMPARE(shown.front().text, QStringLiteral("Загрузка отменена: ничего не отправлено, слот 3 не изменён."));
    QVERIFY(dialog->isHidden());
    QVERIFY(!form->stop_requested());
    QVERIFY(control<QPushButton>("Button5")->isEnabled());
    QCOMPARE(row_text(3), QStringLiteral("2"));

    // The next upload is not touched by that cancel.
    click("Button5");
    QCOMPARE(device->slot(3)->size(), std::size_t(2000));
    QCOMPARE(shown.size(), std::size_t(1));
}

// The log is written to a pipe whose reader has stopped reading, as a hung mount or a pulled stick holds a
// write: the window and the device thread go on (a refresh runs, the counters rise), the stall is told once
// and the lines that found the writer's queue full are counted; when the reader reads again the writing goes
// on and the file says how many lines it lacks.
void WindowRacesTest::logFileOnAStalledPipe() {
    start();
    connect_to_device();
    const QString fifo = files.filePath(QStringLiteral("stalled.log"));
    QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const int reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    std::atomic<bool> drain{false}, done{false};
    std::mutex received_mutex;
    std::string received;
    const auto has_received = [&](const std::string &text) {
        const std::lock_guard<std::mutex> lock(received_mutex);
        return received.find(text) != std::string::npos;
    };
    // Reads nothing until told, or until a writer that the stall held (the window's thread) has had 6 s.
    std::thread drainer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        char buffer[65536];
        while (!done) {
            if (!drain && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd in{reader, POLLIN, 0};
            if (::poll(&in, 1, 20) > 0) {
                const ssize_t n = ::read(reader, buffer, sizeof buffer);
                const std::lock_guard<std::mutex> lock(received_mutex);
                if (n > 0)
                    received.append(buffer, static_cast<std::size_t>(n));
            }
        }
    });
    const auto end_drainer = [&] {
        done = true;
        if (drainer.joinable())
            drainer.join();
    };
    const std::unique_ptr<void, std::function<void(void *)>> drainer_guard(&done, [&](void *) {
        end_drainer();
        ::close(reader);
    });
    tonalit::ExchangeLog &log = form->exchange_log();
    QCOMPARE(log.start_file_at(fifo.toStdString()), std::string());
    auto *to_file = control<QPushButton>(form->exchange_log_page(), "log_to_file");
    {
        const QSignalBlocker blocker(to_file);
        to_file->setChecked(true); // as "Писать в файл" shows it
    }
    // Far more than the pipe holds and the writer's queue keeps.
    std::thread filler([&log] {
        const std::string text(200, 'n');
        for (std::size_t i = 0; i < 2 * tonalit::LogWriter::queue_limit; ++i)
            log.note(text);
    });
    QElapsedTimer waited;
    waited.start();
    filler.join();
    const qint64 fill_ms = waited.elapsed();

    const std::uint64_t sent_before = log.counters().sent;
    waited.restart();
    click("Button6");
    const qint64 refresh_ms = waited.elapsed();
    waited.restart();
    form->LogTimerTimer();
    const qint64 tick_ms = waited.elapsed();
    QVERIFY2(fill_ms < 2000 && refresh_ms < 2000 && tick_ms < 500,
             qPrintable(QStringLiteral("%1 ms, %2 ms, %3 ms").arg(fill_ms).arg(refresh_ms).arg(tick_ms)));
    QCOMPARE(lv()->topLevelItemCount(), slot_count);
    QVERIFY(log.counters().sent > sent_before);

    auto *file_label = control<QLabel>(form->exchange_log_page(), "log_file_l");
    QTRY_VERIFY(file_label->text().startsWith(QStringLiteral("Диск не отвечает · Не записано строк: ")));
    QVERIFY(file_label->toolTip().startsWith(fifo + QLatin1Char('\n')));
    QTRY_COMPARE(shown.size(), std::size_t(1));
    QCOMPARE(shown.front().text, QStringLiteral("Запись журнала в файл %1 задерживается: диск не отвечает. Журнал в "
                                                "окне ведётся дальше; строки, которые не успеют записаться, будут "
                                                "посчитаны.")
                                     .arg(fifo));
    const std::uint64_t unwritten = log.file_state().unwritten;
    QVERIFY(unwritten >= tonalit::LogWriter::queue_limit / 2);

    drain = true;
    QVERIFY(log.flush_file());
    log.note("after the stall");
    QVERIFY(log.flush_file());
    QTRY_VERIFY(file_label->text().startsWith(QStringLiteral("Не записано строк: ")));
    click("Button6");
    QVERIFY(log.flush_file());
    log.stop_file();
    QVERIFY(log.flush_file());
    QTRY_VERIFY(has_received("after the stall"));
    end_drainer();
    QVERIFY(has_received("Не записано строк журнала: " + std::to_string(unwritten) + " (диск не успевал)"));
    QVERIFY(has_received("reg_data ← 7")); // the second refresh's lines came too
    QCOMPARE(shown.size(), std::size_t(1));
}

void WindowRacesTest::queuedUploadLeft_data() {
    QTest::addColumn<bool>("cancel_first");
    QTest::addColumn<bool>("close");  // else "Завершить сеанс"
    QTest::addColumn<QString>("box"); // empty: none
    QTest::newRow("cancel, then disconnect")
        << true << false << QStringLiteral("Загрузка отменена: ничего не отправлено, слот 3 не изменён.");
    QTest::newRow("disconnect") << false << false
                                << QStringLiteral("Загрузка не начата: соединение закрыто, слот 3 не изменён.");
    QTest::newRow("cancel, then close the window") << true << true << QString();
}

// An upload still waiting its turn behind a slow status poll, then "Завершить сеанс" or the window closed: nothing
// of the upload reaches the device, the dialog goes, and what is told is true.
void WindowRacesTest::queuedUploadLeft() {
    QFETCH(bool, cancel_first);
    QFETCH(bool, close);
    QFETCH(QString, box);
    start();
    device->set_slot(3, {9, 9});
    connect_to_device();
    click("Button6");
    take_log();
    lv()->setCurrentItem(lv()->topLevelItem(3));
    chooser_answer = make_file(QByteArray(2000, 'c'));
    hold_when = [](const sim::Request &request) {
        return request.function == 0x03 && request.first_register == reg_state;
    };
    hold = true;
    form->Timer1Timer();
    QTRY_VERIFY(held);
    control<QPushButton>("Button5")->click();
    TForm2 *dialog = form->progress_dialog();
    if (cancel_first)
        control<QPushButton>(dialog, "Button1")->click();
    if (close)
        QTimer::singleShot(50, [this] { hold = false; });
    else
        control<QPushButton>("Button1")->click();
    if (close) {
        form->close(); // ends the device thread after the request in flight
    } else {
        hold = false;
        QVERIFY(form->wait_for_device());
    }

    QCOMPARE(take_log().size(), 3); // the poll's three reads, and nothing of the upload
    QCOMPARE(device->slot(3), std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9, 9}));
    QVERIFY(dialog->isHidden());
    QCOMPARE(shown.size(), std::size_t(box.isEmpty() ? 0 : 1));
    if (!box.isEmpty())
        QCOMPARE(shown.front().text, box);
}

int main(int argc, char **argv) {
    PanelApplication app(argc, argv);
    WindowRacesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_races_test.moc"
