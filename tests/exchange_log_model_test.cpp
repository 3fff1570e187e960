// The log page's lines offscreen, without a device: the model at its capacity with the failed-only filter
// switched on and off, the view keeping the operator's place or following the end, and a save while the
// device thread records.

#include "exchange_log_model.h"
#include "exchange_log_page.h"
#include "registers.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Exchange number n: a write of n into reg_state; every third one got no answer.
tonalit::Exchange numbered(int n) {
    tonalit::Exchange e;
    e.address = 50;
    e.function = 0x06;
    e.first_register = tonalit::reg_state;
    e.values = {static_cast<std::uint16_t>(n)};
    e.outcome = n % 3 == 0 ? tonalit::ExchangeOutcome::silent : tonalit::ExchangeOutcome::answered;
    return e;
}

tonalit::LogEntries numbered_entries(int first, int count) {
    tonalit::LogEntries entries;
    for (int n = first; n < first + count; ++n)
        entries.push_back(std::make_shared<const tonalit::LogEntry>(numbered(n), std::chrono::system_clock::now()));
    return entries;
}

// The number a row's text shows, -1 for none.
int number_of(const QString &text) {
    const QString mark = QStringLiteral("reg_state ← ");
    const int at = text.indexOf(mark);
    if (at < 0)
        return -1;
    bool ok = false;
    const int n = text.mid(at + mark.size()).section(QLatin1Char(' '), 0, 0).toInt(&ok);
    return ok ? n : -1;
}

QList<int> numbers_shown(const QAbstractItemModel &model) {
    QList<int> numbers;
    for (int row = 0; row < model.rowCount(); ++row)
        numbers << number_of(model.index(row, ExchangeLogModel::exchange_column).data().toString());
    return numbers;
}

// The numbers of the last capacity of 0..end-1, only the failed ones when failed_only.
QList<int> numbers_kept(int end, bool failed_only) {
    QList<int> numbers;
    for (int n = std::max(0, end - static_cast<int>(tonalit::ExchangeLog::capacity)); n < end; ++n)
        if (!failed_only || n % 3 == 0)
            numbers << n;
    return numbers;
}

} // namespace

class ExchangeLogModelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void atCapacity_data();
    void atCapacity();
    void viewFollowsTheEndOrKeepsItsPlace();
    void viewFollowsWhenTheVerdictWraps();
    void saveWhileTheDeviceThreadRecords();
};

void ExchangeLogModelTest::atCapacity_data() {
    QTest::addColumn<bool>("failed_only");
    QTest::addColumn<int>("batch");
    QTest::newRow("all, 3001 at a time") << false << 3001;
    QTest::newRow("failed only, 3001 at a time") << true << 3001;
    QTest::newRow("all, a batch over the capacity") << false << 12345;
    QTest::newRow("failed only, a few at a time") << true << 7;
}

// Appended past the capacity, the oldest rows go at the front and the new ones come at the back, told to
// the view as such (no reset); the filter hides and gives back the same lines, and it holds for the lines
// that come while it is on.
void ExchangeLogModelTest::atCapacity() {
    QFETCH(bool, failed_only);
    QFETCH(int, batch);
    ExchangeLogModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.set_failed_only(failed_only);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    const int capacity = static_cast<int>(tonalit::ExchangeLog::capacity);
    int end = 0;
    const int total = batch < 10 ? capacity + 50 : capacity * 2 + batch;
    while (end < total) {
        const int count = std::min(batch, total - end);
        const int rows_before = model.rowCount();
        removed.clear();
        inserted.clear();
        model.append(numbered_entries(end, count));
        end += count;
        for (const QList<QVariant> &signal : removed)
            QCOMPARE(signal.at(1).toInt(), 0);
        for (const QList<QVariant> &signal : inserted)
            QCOMPARE(signal.at(2).toInt(), model.rowCount() - 1);
        int rows_removed = 0;
        for (const QList<QVariant> &signal : removed)
            rows_removed += signal.at(2).toInt() - signal.at(1).toInt() + 1;
        QCOMPARE(rows_before - rows_removed +
                     (inserted.isEmpty() ? 0 : inserted.at(0).at(2).toInt() - inserted.at(0).at(1).toInt() + 1),
                 model.rowCount());
        if (batch >= 10 || end == total)
            QCOMPARE(numbers_shown(model), numbers_kept(end, failed_only));
    }
    QCOMPARE(reset.size(), 0);
    const QList<int> numbers = numbers_shown(model);
    for (int row = 0; row < model.rowCount(); ++row)
        QCOMPARE(model.index(row, 0).data(ExchangeLogModel::failed_role).toBool(), numbers.at(row) % 3 == 0);
    model.set_failed_only(!failed_only);
    QCOMPARE(numbers_shown(model), numbers_kept(end, !failed_only));
    model.append(numbered_entries(end, 7));
    end += 7;
    QCOMPARE(numbers_shown(model), numbers_kept(end, !failed_only));
    model.set_failed_only(failed_only);
    QCOMPARE(numbers_shown(model), numbers_kept(end, failed_only));
    model.clear();
    QCOMPARE(model.rowCount(), 0);
    model.append(numbered_entries(end, 3));
    QList<int> fresh;
    for (int n = end; n < end + 3; ++n)
        if (!failed_only || n % 3 == 0)
            fresh << n;
    QCOMPARE(numbers_shown(model), fresh);
}

// At the end, the view follows the new lines; scrolled up, it keeps the lines the operator reads while the
// oldest go at the front, and nothing jumps.
void ExchangeLogModelTest::viewFollowsTheEndOrKeepsItsPlace() {
    tonalit::ExchangeLog log;
    ExchangeLogPage page(log, [](const QString &) {});
    page.resize(740, 400);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto *view = page.findChild<QTreeView *>(QStringLiteral("log_view"));
    const auto record = [&log](int first, int count) {
        for (int n = first; n < first + count; ++n)
            log.record(numbered(n));
    };
    const auto top_number = [view] { return number_of(view->indexAt(QPoint(0, 0)).data().toString()); };
    const auto at_end = [view] { return view->verticalScrollBar()->value() == view->verticalScrollBar()->maximum(); };
    const int capacity = static_cast<int>(tonalit::ExchangeLog::capacity);
    record(0, capacity - 100);
    page.take_new_lines();
    QVERIFY(at_end());
    record(capacity - 100, 50);
    page.take_new_lines();
    QVERIFY(at_end());
    QCOMPARE(number_of(view->model()->index(view->model()->rowCount() - 1, 0).data().toString()), capacity - 51);

    view->scrollTo(view->model()->index(5000, 0), QAbstractItemView::PositionAtTop);
    const int reading = top_number();
    QCOMPARE(reading, 5000);
    record(capacity - 50, 500); // 450 of the oldest go
    page.take_new_lines();
    QVERIFY(!at_end());
    QCOMPARE(top_number(), reading);
    QCOMPARE(view->model()->rowCount(), capacity);

    view->scrollToBottom();
    record(capacity + 450, 10);
    page.take_new_lines();
    QVERIFY(at_end());
    QCOMPARE(number_of(view->model()->index(view->model()->rowCount() - 1, 0).data().toString()), capacity + 459);
}

// A narrow window where the verdict above the lines takes two lines: the view, shrunk under it, still follows
// the new lines, and keeps following when the verdict is short again.
void ExchangeLogModelTest::viewFollowsWhenTheVerdictWraps() {
    tonalit::ExchangeLog log;
    ExchangeLogPage page(log, [](const QString &) {});
    page.resize(380, 400);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    auto *view = page.findChild<QTreeView *>(QStringLiteral("log_view"));
    auto *verdict = page.findChild<QLabel *>(QStringLiteral("verdict_l"));
    const auto at_end = [view] { return view->verticalScrollBar()->value() == view->verticalScrollBar()->maximum(); };
    const auto last_shown = [view] {
        return number_of(view->model()->index(view->model()->rowCount() - 1, 0).data().toString());
    };
    int next = 0;
    const auto record = [&](int count) {
        for (const int end = next + count; next < end; ++next)
            log.record(numbered(next));
    };
    record(300);
    page.take_new_lines();
    QVERIFY(at_end());
    const int one_line = verdict->height();

    // Every third exchange of address 50 went unanswered: a verdict of several lines at this width, its numbers
    // changing at every tick, as the window's timer shows them after the new lines.
    const tonalit::LineContext context{115200, false};
    for (int tick = 0; tick < 10; ++tick) {
        record(20);
        page.take_new_lines();
        page.show_statistics(log.statistics(), context, 50);
        QTest::qWait(20);
        QVERIFY(verdict->height() >= 2 * one_line);
        QVERIFY2(at_end(), qPrintable(QStringLiteral("tick %1").arg(tick)));
    }
    QCOMPARE(last_shown(), next - 1);
    QVERIFY(view->viewport()->rect().contains(view->visualRect(view->model()->index(next - 1, 0)).center()));

    page.show_statistics({}, context, 50);
    QTRY_COMPARE(verdict->text(), QString());
    record(100);
    page.take_new_lines();
    QTRY_VERIFY(at_end());
    QCOMPARE(last_shown(), next - 1);
}

// "Сохранить в файл..." while the device thread records as fast as it can: every save is the header and a
// run of whole lines without a gap, at most the capacity of them; the window's view takes lines meanwhile.
void ExchangeLogModelTest::saveWhileTheDeviceThreadRecords() {
    tonalit::ExchangeLog log;
    ExchangeLogPage page(log, [](const QString &text) { QFAIL(qPrintable(text)); });
    QTemporaryDir dir;
    int saves = 0;
    page.set_file_chooser([&] { return dir.filePath(QStringLiteral("save-%1.txt").arg(++saves)); });
    std::atomic<bool> done{false};
    std::atomic<int> recorded{0};
    std::thread device([&] {
        for (int n = 0; n < 60000 && !done; ++n) {
            log.record(numbered(n));
            recorded = n + 1;
        }
    });
    const auto check_save = [&](int save) {
        QFile file(dir.filePath(QStringLiteral("save-%1.txt").arg(save)));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        QVERIFY2(lines[0].startsWith(QStringLiteral("Журнал обмена · ")), qPrintable(lines[0]));
        QVERIFY(lines.size() - 1 <= static_cast<int>(tonalit::ExchangeLog::capacity));
        for (int i = 1; i < lines.size(); ++i) {
            QVERIFY2(lines[i].contains(QLatin1Char('\t')), qPrintable(lines[i]));
            const int n = number_of(lines[i]);
            QVERIFY2(n >= 0, qPrintable(lines[i]));
            if (i > 1)
                QCOMPARE(n, number_of(lines[i - 1]) + 1);
        }
    };
    for (int round = 0; round < 8; ++round) {
        while (recorded < 2000 * (round + 1) && recorded < 60000)
            std::this_thread::yield();
        page.save();
        page.take_new_lines();
        check_save(saves);
    }
    done = true;
    device.join();
    page.save();
    check_save(saves);
    QFile last(dir.filePath(QStringLiteral("save-%1.txt").arg(saves)));
    QVERIFY(last.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(last.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size() - 1, std::min<int>(recorded, static_cast<int>(tonalit::ExchangeLog::capacity)));
    QCOMPARE(number_of(lines.last()), recorded - 1);
}

QTEST_MAIN(ExchangeLogModelTest)
#include "exchange_log_model_test.moc"
