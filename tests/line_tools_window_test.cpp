// The window's line tools offscreen against the simulated device: the page "Журнал обмена", the
// counters under "Прием" and "Отправка", and the dialog of "Поиск устройств".

#include "device_search_dialog.h"
#include "exchange_log_page.h"
#include "registers.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

#include <sys/resource.h>

using tonalit::sim::Fault;

class LineToolsWindowTest : public QObject, private tonalit::test::WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void logPageShowsEachExchangeAndItsOutcome();
    void logPauseClearAndSave();
    void countersAfterASilentConnect();
    void silentDeviceHintAndVerdict();
    void cleanDeviceVerdict();
    void fileLoggingOnAndOff();
    void fileLoggingStopsWhenTheDiskIsFull();
    void onlyFailedExchanges();
    void searchDisconnectsFindsAndConnects();
    void searchListsWhatIsOnTheLine_data();
    void searchListsWhatIsOnTheLine();
    void searchStopsOnStop();
    void closingTheWindowEndsTheSearch();
    void closingTheDialogStopsTheSearchFirst();

private:
    void start(tonalit::sim::Options options);
    // The rows the log's view shows, a column's text or another role of it.
    QStringList log_rows(int column = 0);
    QStringList log_rows_as(int column, int role);
    // Opens the search dialog (modal), runs action in it once it is up, and returns when it has closed.
    void with_search_dialog(std::function<void(DeviceSearchDialog &)> action);

    QStringList shown;
};

void LineToolsWindowTest::start(tonalit::sim::Options options) {
    form.reset();
    device = std::make_unique<tonalit::sim::Device>(std::move(options));
    shown.clear();
    open_window([this](QMessageBox::Icon, const QString &, const QString &text) { shown << text; });
}

void LineToolsWindowTest::cleanup() {
    form.reset();
    device.reset();
}

QStringList LineToolsWindowTest::log_rows(int column) { return log_rows_as(column, Qt::DisplayRole); }

QStringList LineToolsWindowTest::log_rows_as(int column, int role) {
    form->LogTimerTimer();
    const QAbstractItemModel *lines = control<QTreeView>("log_view")->model();
    QStringList rows;
    for (int i = 0; i < lines->rowCount(); ++i)
        rows << lines->index(i, column).data(role).toString();
    return rows;
}

void LineToolsWindowTest::with_search_dialog(std::function<void(DeviceSearchDialog &)> action) {
    bool ran = false;
    QTimer::singleShot(0, form.get(), [&] {
        DeviceSearchDialog *dialog = form->search_dialog();
        QVERIFY(dialog != nullptr);
        ran = true;
        action(*dialog);
    });
    click("search_b");
    QVERIFY(ran);
    QVERIFY(form->search_dialog() == nullptr);
}

void LineToolsWindowTest::logPageShowsEachExchangeAndItsOutcome() {
    start({});
    auto *pages = control<QTabWidget>("PageControl1");
    QCOMPARE(pages->count(), 4);
    QCOMPARE(pages->tabText(2), QStringLiteral("Журнал обмена"));
    connect_to_device();
    device->set_fault(Fault::exception);
    tick();
    device->set_fault(Fault::silent);
    tick();

    const QStringList rows = log_rows();
    QCOMPARE(rows.size(), 7); // the master flag at the connect, then two polls of three reads
    QVERIFY2(rows[0].contains(QStringLiteral("  50  03  reg_masterdev = 0  ответ  ")), qPrintable(rows[0]));
    QVERIFY2(rows[1].contains(QStringLiteral("reg_volume ?  исключение 4 (отказ устройства)  ")), qPrintable(rows[1]));
    QVERIFY2(rows[6].contains(QStringLiteral("reg_state ?  нет ответа  ")), qPrintable(rows[6]));
    const QStringList bytes = log_rows(1);
    QCOMPARE(bytes[1], QStringLiteral("32 03 00 06 00 01 61 C8 | 32 83 04 B0 FC"));
    QCOMPARE(bytes[6], QStringLiteral("32 03 00 09 00 01 51 CB"));
}

void LineToolsWindowTest::logPauseClearAndSave() {
    start({});
    connect_to_device();
    auto *pause = control<QPushButton>("log_pause");
    pause->click();
    tick();
    QCOMPARE(log_rows().size(), 1); // the connect's read; the poll's are held while paused
    pause->click();
    QCOMPARE(log_rows().size(), 4);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("exchange.txt"));
    form->exchange_log_page()->set_file_chooser([&] { return path; });
    control<QPushButton>("log_save")->click();
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(saved.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 5);
    QVERIFY2(lines[0].startsWith(QStringLiteral("Журнал обмена · ")) &&
                 lines[0].contains(QStringLiteral(" · порт %1 · 115200 бит/с · tonalit-panel ")
                                       .arg(QString::fromStdString(device->port()))),
             qPrintable(lines[0]));
    QVERIFY2(lines[4].contains(QStringLiteral("reg_state = 0  ответ  ")) &&
                 lines[4].endsWith(QStringLiteral("\t32 03 00 09 00 01 51 CB | 32 03 02 00 00 BC 40")),
             qPrintable(lines[3]));

    form->exchange_log_page()->set_file_chooser([&] { return dir.filePath(QStringLiteral("no/such/dir/x.txt")); });
    control<QPushButton>("log_save")->click();
    QCOMPARE(shown.size(), 1);
    QVERIFY(shown[0].startsWith(QStringLiteral("Не удалось сохранить журнал")));

    control<QPushButton>("log_clear")->click();
    QCOMPARE(log_rows().size(), 0);
    QVERIFY(form->exchange_log().lines().empty());
}

void LineToolsWindowTest::countersAfterASilentConnect() {
    tonalit::sim::Options silent;
    silent.fault = Fault::silent;
    start(silent);
    connect_to_device();
    tick();
    form->LogTimerTimer();
    // Nothing answers: every request sent failed.
    QCOMPARE(text_of("Label1"), QStringLiteral("4"));
    QCOMPARE(text_of("Label2"), QStringLiteral("0"));
    QCOMPARE(text_of("Label4"), QStringLiteral("4"));
    QCOMPARE(control<QLabel>("Label4")->geometry().right() + 1, 165);

    // They run from the connect: a reconnect to an answering device starts them again.
    device->set_fault(Fault::none);
    click("Button1");
    click("Button1");
    form->LogTimerTimer();
    QCOMPARE(text_of("Label1"), QStringLiteral("1"));
    QCOMPARE(text_of("Label2"), QStringLiteral("1"));
    QCOMPARE(text_of("Label4"), QStringLiteral("0"));
}

// A device that says nothing: after four requests without a good answer (the connect's read and the first
// status poll's three, about four seconds) the window says what to check, beside the tabs, covering nothing;
// the first good answer takes it away.
void LineToolsWindowTest::silentDeviceHintAndVerdict() {
    tonalit::sim::Options silent;
    silent.fault = Fault::silent;
    start(silent);
    auto *hint = control<QLabel>("silence_hint");
    connect_to_device();
    form->LogTimerTimer();
    QVERIFY(hint->isHidden());
    tick();
    QVERIFY(hint->isVisible());
    const QString words = QStringLiteral("Нет ответа от адреса 50 на 115200 бит/с. Проверьте адрес, скорость, "
                                         "провода A/B и питание устройства; «Поиск устройств» найдёт его на линии.");
    QCOMPARE(hint->text(), words);
    QCOMPARE(form->exchange_log_page()->verdict_text(), words); // one rule, one set of words
    QCOMPARE(form->size(), QSize(741, 428));
    // Beside the tabs, inside the window, over none of the pages' controls or the bars.
    auto *pages = control<QTabWidget>("PageControl1");
    const QRect shown_at(hint->mapTo(form.get(), QPoint(0, 0)), hint->size());
    const QRect tabs(pages->tabBar()->mapTo(form.get(), QPoint(0, 0)), pages->tabBar()->size());
    QVERIFY(form->rect().contains(shown_at));
    QVERIFY(hint->width() > 300);
    QVERIFY(!shown_at.intersects(tabs));
    for (QWidget *widget : form->findChildren<QWidget *>()) {
        if (widget == hint || !widget->isVisible() || widget->isAncestorOf(hint) || hint->isAncestorOf(widget) ||
            widget->parentWidget() == pages) // the tab widget's own frame and stack
            continue;
        const QRect at(widget->mapTo(form.get(), QPoint(0, 0)), widget->size());
        QVERIFY2(!at.intersects(shown_at), qPrintable(widget->objectName()));
    }
    if (!qEnvironmentVariableIsEmpty("TONALIT_SHOT")) {
        form->grab().save(qEnvironmentVariable("TONALIT_SHOT"));
        pages->setCurrentIndex(2);
        form->LogTimerTimer();
        form->grab().save(qEnvironmentVariable("TONALIT_SHOT") + QStringLiteral(".log.png"));
        pages->setCurrentIndex(0);
    }

    device->set_fault(Fault::none);
    tick();
    QVERIFY(hint->isHidden());
    // A device that answered and then stopped: said once the run is no loss of a line that lost nothing, with
    // the time it last answered.
    device->set_fault(Fault::silent);
    tick();
    QVERIFY(hint->isHidden());
    tick();
    QVERIFY(hint->isVisible());
    QVERIFY2(hint->text().startsWith(QStringLiteral("Устройство по адресу 50 отвечало до ")), qPrintable(hint->text()));
    click("Button1"); // a disconnect leaves nothing behind
    QVERIFY(hint->isHidden());

    // Answers that never pass the CRC: the hint has the verdict's words for them.
    device->set_fault(Fault::bad_crc);
    click("Button1");
    tick();
    QVERIFY(hint->isVisible());
    QVERIFY2(hint->text().startsWith(QStringLiteral("От адреса 50 приходят байты, но ни одного целого ответа")),
             qPrintable(hint->text()));
}

// A clean device: the verdict says so and no hint comes.
void LineToolsWindowTest::cleanDeviceVerdict() {
    start({});
    connect_to_device();
    for (int i = 0; i < 3; ++i)
        tick();
    form->LogTimerTimer();
    QVERIFY(control<QLabel>("silence_hint")->isHidden());
    QCOMPARE(form->exchange_log_page()->verdict_text(),
             QStringLiteral("Линия в порядке: ответ получен на каждый запрос (10)."));
    const QAbstractItemModel *table = control<QTreeView>("stats_view")->model();
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->index(0, 0).data().toString(), QStringLiteral("50"));
    QCOMPARE(table->index(0, 1).data().toString(), QStringLiteral("10"));
    QCOMPARE(table->index(0, 2).data().toString(), QStringLiteral("10"));
    QCOMPARE(form->size(), QSize(741, 428));
    // Since the connect: a reconnect starts them again.
    click("Button1");
    click("Button1");
    form->LogTimerTimer();
    QCOMPARE(table->rowCount(), 1);
    QCOMPARE(table->index(0, 1).data().toString(), QStringLiteral("1"));
    if (!qEnvironmentVariableIsEmpty("TONALIT_SHOT")) {
        control<QTabWidget>("PageControl1")->setCurrentIndex(2);
        form->grab().save(qEnvironmentVariable("TONALIT_SHOT"));
    }
}

namespace {

QStringList file_lines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

// "Писать в файл": a new file in the chosen folder from the press on, even while an upload holds the line;
// released, the file is left as it is. A folder that cannot be written is told and nothing starts.
void LineToolsWindowTest::fileLoggingOnAndOff() {
    start({});
    QTemporaryDir dir;
    QString folder = dir.path();
    form->exchange_log_page()->set_folder_chooser([&] { return folder; });
    auto *to_file = control<QPushButton>("log_to_file");
    connect_to_device();
    click("Button6");
    auto *slots_view = control<QTreeWidget>("lv");
    slots_view->setCurrentItem(slots_view->topLevelItem(2));
    const QString upload = dir.filePath(QStringLiteral("upload.bin"));
    {
        QFile file(upload);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4800, '\x5a'));
    }
    form->set_file_chooser([&] { return upload; });
    // Pressed at the upload's fifth check point, released at its fifteenth, the device thread waiting each time.
    int checks = 0;
    form->set_pump_hook([&] {
        ++checks;
        if (checks == 5 || checks == 15)
            to_file->click();
    });
    click("Button5");
    form->set_pump_hook({});
    QVERIFY(checks > 15);
    QVERIFY(!to_file->isChecked());
    QCOMPARE(device->slot(2)->size(), std::size_t{4800});
    const QStringList files = QDir(folder).entryList({QStringLiteral("tonalit-log-*")}, QDir::Files);
    QCOMPARE(files.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^tonalit-log-\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}\\.txt$"))
                 .match(files[0])
                 .hasMatch(),
             qPrintable(files[0]));
    const QStringList written = file_lines(QDir(folder).filePath(files[0]));
    QVERIFY(written.size() > 3);
    QVERIFY2(written[0].contains(QStringLiteral(" · 115200 бит/с · tonalit-panel ")), qPrintable(written[0]));
    // What was written is what the window shows, line for line, from the press to the release.
    const QStringList rows = log_rows();
    // Whole, as the tooltip has them (the cell shows a long frame's ends).
    const QStringList bytes = log_rows_as(1, Qt::ToolTipRole);
    QStringList displayed;
    for (int i = 0; i < rows.size(); ++i)
        displayed << rows[i] + '\t' + bytes[i];
    const QStringList exchanges = written.mid(1);
    bool found = false; // the same text can stand twice within a millisecond: the whole run must match somewhere
    for (int first = 1; !found && first + exchanges.size() <= displayed.size(); ++first)
        found = displayed.mid(first, exchanges.size()) == exchanges;
    QVERIFY2(found, qPrintable(exchanges.join('\n')));
    tick();
    QCOMPARE(file_lines(QDir(folder).filePath(files[0])), written);

    folder = dir.filePath(QStringLiteral("missing"));
    to_file->click();
    QVERIFY(!to_file->isChecked());
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].startsWith(QStringLiteral("Не удалось писать журнал в файл ")) &&
                 shown[0].endsWith(QStringLiteral(": нет такой папки.")),
             qPrintable(shown[0]));
}

// A disk that fills up while the log is written: told once, the button is released, the panel goes on.
void LineToolsWindowTest::fileLoggingStopsWhenTheDiskIsFull() {
    start({});
    QTemporaryDir dir;
    form->exchange_log_page()->set_folder_chooser([&] { return dir.path(); });
    connect_to_device();
    auto *to_file = control<QPushButton>("log_to_file");
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 400; // the first line and a little
    ::setrlimit(RLIMIT_FSIZE, &small);
    to_file->click();
    QVERIFY(to_file->isChecked());
    for (int i = 0; i < 4; ++i)
        tick();
    form->LogTimerTimer();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    QVERIFY(!to_file->isChecked());
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].contains(QStringLiteral(" остановлена: ")) &&
                 shown[0].endsWith(QStringLiteral("Журнал в окне ведётся дальше.")),
             qPrintable(shown[0]));
    QCOMPARE(log_rows().size(), 13); // the window's log has every exchange
    QCOMPARE(text_of("Label2"), QStringLiteral("13"));
}

// "Только ошибки": only the exchanges that failed are shown; the rest are hidden, not dropped.
void LineToolsWindowTest::onlyFailedExchanges() {
    start({});
    connect_to_device();
    tick();
    device->set_fault(Fault::exception);
    tick();
    const auto visible = [&] { return log_rows(); };
    QCOMPARE(visible().size(), 7);
    control<QCheckBox>("log_failed_only")->click();
    QStringList failed = visible();
    QCOMPARE(failed.size(), 3);
    for (const QString &row : failed)
        QVERIFY2(row.contains(QStringLiteral("исключение 4")), qPrintable(row));
    device->set_fault(Fault::none);
    tick(); // new lines come filtered too
    QCOMPARE(visible().size(), 3);
    control<QCheckBox>("log_failed_only")->click();
    QCOMPARE(visible().size(), 10);
}

void LineToolsWindowTest::searchDisconnectsFindsAndConnects() {
    tonalit::sim::Options options;
    options.address = 77;
    options.listen_speed = 38400;
    start(options);
    device->set_reg(tonalit::reg_masterdev, 1);
    connect_to_device(); // at 115200, where the device hears nothing
    QString caption_during_search;
    with_search_dialog([&](DeviceSearchDialog &dialog) {
        caption_during_search = control<QPushButton>("Button1")->text();
        dialog.set_finished_hook([&] {
            auto *found = control<QTreeWidget>(&dialog, "found_list");
            QCOMPARE(found->topLevelItemCount(), 1);
            QStringList cells;
            for (int column = 0; column < found->columnCount(); ++column)
                cells << found->topLevelItem(0)->text(column);
            QCOMPARE(cells, (QStringList{"77", "38400", "да", "0", "0", "0", ""}));
            control<QPushButton>(&dialog, "search_connect")->click();
        });
        control<QPushButton>(&dialog, "search_start")->click();
    });
    QCOMPARE(caption_during_search, QStringLiteral("Cоединение")); // left as Button1Click leaves it
    QCOMPARE(control<QLineEdit>("net_addr")->text(), QStringLiteral("77"));
    QCOMPARE(control<QComboBox>("uartspeed_cb")->currentText(), QStringLiteral("38400"));
    QCOMPARE(control<QComboBox>("com_cb")->currentText(), QString::fromStdString(device->port()));
    QVERIFY(form->panel_state().link.is_open());
    QCOMPARE(control<QPushButton>("Button1")->text(), QStringLiteral("Завершить сеанс"));
    QVERIFY(control<QCheckBox>("mb_masterdev")->isChecked()); // the connect's own read, at the found address
    QVERIFY(shown.isEmpty());
}

void LineToolsWindowTest::searchListsWhatIsOnTheLine_data() {
    QTest::addColumn<std::vector<int>>("bus");
    QTest::addColumn<std::vector<int>>("latencies");
    QTest::addColumn<int>("renamed_unit"); // its register 0 holds the unit's address + 1; -1: none
    QTest::addColumn<QStringList>("rows"); // the rows' cells, joined by '|', in the order listed
    QTest::addColumn<QString>("summary");
    QTest::addColumn<bool>("junk_collisions"); // colliding answers come as random bytes
    const QString device = QStringLiteral("|115200|нет|12|25|0|");
    QTest::newRow("late finds, no ghost") << std::vector<int>{12, 50, 130} << std::vector<int>{0, 80, 300} << -1
                                          << QStringList{"12" + device, "50" + device, "130" + device}
                                          << QStringLiteral("Найдено устройств: 3.") << false;
    QTest::newRow("conflict and mismatch")
        << std::vector<int>{12, 50, 50} << std::vector<int>{} << 0
        << QStringList{QStringLiteral("12|115200|||||отвечает на 12, адрес в регистре 13"),
                       QStringLiteral("50|115200|||||конфликт адресов: несколько устройств, ответы искажены")}
        << QStringLiteral("Найдено устройств: 0, конфликтов адресов: 1, не на своём адресе: 1.") << false;
    // These devices hear every speed: the quick pass hears the junk at 200 at each line speed, and the full
    // pass, asked for at 115200 only, names 50 there.
    const QString garbled = QStringLiteral("|||||искажённый ответ: байты без целого кадра");
    QTest::newRow("answers that never frame") << std::vector<int>{12, 50, 50} << std::vector<int>{} << -1
                                              << QStringList{"12" + device, "50|115200" + garbled, "200|9600" + garbled,
                                                             "200|38400" + garbled, "200|57600" + garbled}
                                              << QStringLiteral("Найдено устройств: 1, искажённых ответов: 4.") << true;
}

// The full pass lists what is on the line and nothing else; while it runs the dialog shows the address, the
// speed and the time left; the rows copy and save; "Подключить" is for a device row only.
void LineToolsWindowTest::searchListsWhatIsOnTheLine() {
    QFETCH(std::vector<int>, bus);
    QFETCH(std::vector<int>, latencies);
    QFETCH(int, renamed_unit);
    QFETCH(QStringList, rows);
    QFETCH(QString, summary);
    QFETCH(bool, junk_collisions);
    tonalit::sim::Options options = tonalit::sim::device_start_options();
    options.line.junk_collisions = junk_collisions;
    options.bus = bus;
    options.bus_latency_ms = latencies;
    start(options);
    if (renamed_unit >= 0)
        device->set_unit_reg(static_cast<std::size_t>(renamed_unit), tonalit::reg_addr,
                             static_cast<std::uint16_t>(bus[static_cast<std::size_t>(renamed_unit)] + 1));
    control<QComboBox>("com_cb")->setEditText(QString::fromStdString(device->port()));
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("devices.csv"));
    QStringList listed, statuses;
    QString status, copied;
    bool connect_enabled = true, connect_while_running = false;
    with_search_dialog([&](DeviceSearchDialog &dialog) {
        auto *found = control<QTreeWidget>(&dialog, "found_list");
        auto *shown_status = control<QLabel>(&dialog, "search_status");
        auto *watch = new QTimer(&dialog);
        QObject::connect(watch, &QTimer::timeout, &dialog, [&, found, shown_status] {
            statuses << shown_status->text();
            // A row chosen while the search runs cannot be connected to yet.
            if (dialog.running() && found->topLevelItemCount() > 0) {
                found->setCurrentItem(found->topLevelItem(0));
                connect_while_running =
                    connect_while_running || control<QPushButton>(&dialog, "search_connect")->isEnabled();
            }
        });
        watch->start(100);
        dialog.set_finished_hook([&, found, shown_status] {
            for (int i = 0; i < found->topLevelItemCount(); ++i) {
                QStringList cells;
                for (int column = 0; column < found->columnCount(); ++column)
                    cells << found->topLevelItem(i)->text(column);
                listed << cells.join('|');
            }
            status = shown_status->text();
            // The last row, a conflict or a garbled answer where there is one, cannot be connected to.
            found->clearSelection();
            found->topLevelItem(found->topLevelItemCount() - 1)->setSelected(true);
            connect_enabled = control<QPushButton>(&dialog, "search_connect")->isEnabled();
            found->selectAll();
            found->setFocus();
            QTest::keySequence(found, QKeySequence::Copy);
            copied = QGuiApplication::clipboard()->text();
            dialog.set_file_chooser([&] { return csv; });
            control<QPushButton>(&dialog, "search_save")->click();
            dialog.reject();
        });
        control<QCheckBox>(&dialog, "full_pass")->setChecked(true);
        control<QPushButton>(&dialog, "search_start")->click();
    });
    QCOMPARE(listed, rows);
    QCOMPARE(status, summary);
    QCOMPARE(connect_enabled, renamed_unit < 0 && !junk_collisions);
    QVERIFY(!connect_while_running);
    // Seen while it ran: the address asked, the speed, the time left.
    const QRegularExpression running(
        QStringLiteral("^Скорость 115200 бит/с: адрес \\d+ из 247, осталось около \\d+ с$"));
    QVERIFY2(std::any_of(statuses.begin(), statuses.end(),
                         [&](const QString &text) { return running.match(text).hasMatch(); }),
             qPrintable(statuses.join('\n')));

    const QString header = QStringLiteral("Адрес\tСкорость\tМастер\tГромкость\tТемпература\tСостояние\tПримечание\n");
    QString tabbed = header;
    for (const QString &row : rows)
        tabbed += QString(row).replace('|', '\t') + '\n';
    QCOMPARE(copied, tabbed);
    QFile saved(csv);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(saved.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), rows.size() + 1);
    QCOMPARE(lines[0], QStringLiteral("Адрес,Скорость,Мастер,Громкость,Температура,Состояние,Примечание"));
    for (int i = 0; i < rows.size(); ++i) {
        QStringList fields = rows[i].split('|');
        if (fields.last().contains(','))
            fields.last() = '"' + fields.last() + '"';
        QCOMPARE(lines[i + 1], fields.join(','));
    }
    QVERIFY(!form->panel_state().link.is_open());
}

void LineToolsWindowTest::searchStopsOnStop() {
    tonalit::sim::Options options;
    options.bus = {12, 50, 130};
    start(options);
    set_port(QString::fromStdString(device->port()));
    QString status;
    with_search_dialog([&](DeviceSearchDialog &dialog) {
        control<QCheckBox>(&dialog, "full_pass")->setChecked(true);
        dialog.set_finished_hook([&] {
            status = control<QLabel>(&dialog, "search_status")->text();
            dialog.reject();
        });
        control<QPushButton>(&dialog, "search_start")->click();
        QVERIFY(dialog.running());
        control<QPushButton>(&dialog, "search_stop")->click();
    });
    QVERIFY2(status.startsWith(QStringLiteral("Поиск остановлен.")), qPrintable(status));
    QVERIFY(!form->panel_state().link.is_open());
}

void LineToolsWindowTest::closingTheWindowEndsTheSearch() {
    tonalit::sim::Options options;
    options.bus = {12, 50, 130};
    start(options);
    set_port(QString::fromStdString(device->port()));
    with_search_dialog([&](DeviceSearchDialog &dialog) {
        control<QCheckBox>(&dialog, "full_pass")->setChecked(true);
        control<QPushButton>(&dialog, "search_start")->click();
        QTRY_VERIFY(device->log().size() > 20); // the full pass is under way
        form->close();
    });
    const std::size_t requests = device->log().size();
    QTest::qWait(200);
    QCOMPARE(device->log().size(), requests); // nothing more went out after the close
    QVERIFY(form->isHidden());
}

void LineToolsWindowTest::closingTheDialogStopsTheSearchFirst() {
    tonalit::sim::Options options;
    options.bus = {12, 50, 130};
    start(options);
    control<QComboBox>("com_cb")->setEditText(QString::fromStdString(device->port()));
    bool running_when_closed = false;
    with_search_dialog([&](DeviceSearchDialog &dialog) {
        control<QCheckBox>(&dialog, "full_pass")->setChecked(true);
        control<QPushButton>(&dialog, "search_start")->click();
        QTRY_VERIFY(device->log().size() > 20); // the full pass is under way
        control<QPushButton>(&dialog, "search_close")->click();
        running_when_closed = dialog.running() && dialog.isVisible(); // it closes once the search has ended
    });
    QVERIFY(running_when_closed);
    QVERIFY(!form->panel_state().link.is_open());
    const std::size_t requests = device->log().size();
    QTest::qWait(200);
    QCOMPARE(device->log().size(), requests);
    QVERIFY(device->log().size() < 100); // it ended where it was, not after the pass
}

int main(int argc, char **argv) {
    PanelApplication app(argc, argv);
    LineToolsWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "line_tools_window_test.moc"
