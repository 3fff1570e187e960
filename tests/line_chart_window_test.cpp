// The page "График линии" offscreen against the simulated device: the failures of a lossy line drawn in their
// rows, the answer times and the status values as the poll read them, and nothing drawn while the page is hidden.
// With TONALIT_SHOT=FILE in the environment the lossy line's chart is also saved there as a picture; with
// TONALIT_CHART_MINUTES=N as well the status poll runs on its own timer for N minutes first.

#include "exchange_log_page.h"
#include "line_chart_page.h"
#include "registers.h"
#include "window_fixture.h"

#include <QCategoryAxis>
#include <QChartView>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTabWidget>
#include <QtTest>

using tonalit::FailureKind;

class LineChartWindowTest : public QObject, private tonalit::test::WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void lossyLineShowsItsFailures();
    void hiddenPageDrawsNothingAndCatchesUp();
    void chartsShareTheirTimeAxisAndNameEveryKind();
    void statusLinesAreThePolledDevicesOnly();

private:
    void start(tonalit::sim::LineFaults faults, QSize size = QSize(900, 700));
    LineChartPage &chart_page() const;
    void show_page(QWidget *page) const;
    // Pixels of this colour in the picture, give or take a little for the edges' smoothing.
    static int pixels_of(const QImage &picture, const QColor &colour);

    QStringList shown;
};

void LineChartWindowTest::start(tonalit::sim::LineFaults faults, QSize size) {
    form.reset();
    device = std::make_unique<tonalit::sim::Device>(tonalit::sim::Options{});
    shown.clear();
    open_window([this](QMessageBox::Icon, const QString &, const QString &text) { shown << text; });
    hold_poll();
    if (size.isValid())
        form->resize(size);
    connect_to_device();
    device->set_line_faults(std::move(faults));
}

void LineChartWindowTest::cleanup() {
    form.reset();
    device.reset();
}

LineChartPage &LineChartWindowTest::chart_page() const { return *control<LineChartPage>("line_chart_page"); }

void LineChartWindowTest::show_page(QWidget *page) const {
    auto *pages = control<QTabWidget>("PageControl1");
    pages->setCurrentIndex(pages->indexOf(page));
    QCoreApplication::processEvents();
}

int LineChartWindowTest::pixels_of(const QImage &picture, const QColor &colour) {
    int count = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor pixel = picture.pixelColor(x, y);
            count += std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                                 std::abs(pixel.blue() - colour.blue()) <
                             24
                         ? 1
                         : 0;
        }
    return count;
}

void LineChartWindowTest::lossyLineShowsItsFailures() {
    tonalit::sim::LineFaults lossy;
    lossy.seed = 7;
    lossy.lose_answer = 0.2;
    lossy.garble_answer = 0.2;
    start(lossy);
    device->set_reg(tonalit::reg_volume, 17);
    device->set_reg(tonalit::reg_temp, 31);
    const int minutes = qEnvironmentVariableIntValue("TONALIT_CHART_MINUTES");
    if (minutes > 0 && !qEnvironmentVariableIsEmpty("TONALIT_SHOT")) {
        control<QTimer>("Timer1")->setInterval(1000);
        show_page(&chart_page());
        QTest::qWait(minutes * 60 * 1000);
    } else {
        for (int i = 0; i < 12; ++i)
            tick();
    }
    const tonalit::LineStatistics statistics = form->exchange_log().statistics();
    const tonalit::AddressStatistics *line = statistics.find(tonalit::sim::Options{}.address);
    QVERIFY(line != nullptr);
    QVERIFY2(line->timed_out > 0 && line->bad_crc > 0, "the seed should lose and garble some answers");

    show_page(&chart_page());
    LineChartPage &page = chart_page();
    // Each failure has its mark in its kind's row (failures in one half-second step share a mark).
    const auto marks = [&page](FailureKind kind) { return page.failure_series(kind).count(); };
    QVERIFY(marks(FailureKind::silent) > 0 && marks(FailureKind::silent) <= static_cast<int>(line->timed_out));
    QVERIFY(marks(FailureKind::bad_crc) > 0 && marks(FailureKind::bad_crc) <= static_cast<int>(line->bad_crc));
    for (FailureKind kind : {FailureKind::garbled, FailureKind::exception, FailureKind::late, FailureKind::echo_only,
                             FailureKind::port_gone})
        QCOMPARE(marks(kind), 0);
    // Only the link's own answer times are drawn on a serial line, never an exchange's whole span (which holds the
    // waits for a lost answer's time-out): none is beyond the time-out.
    for (const QPointF &point : page.answer_series().points())
        QVERIFY2(point.y() < 500, qPrintable(QString::number(point.y())));
    // The status lines carry what the good reads brought.
    QVERIFY(page.volume_series().count() > 0 && page.temperature_series().count() > 0);
    for (const QPointF &point : page.volume_series().points())
        QCOMPARE(point.y(), 17.0);
    for (const QPointF &point : page.temperature_series().points())
        QCOMPARE(point.y(), 31.0);

    // On screen: the rows of the silent and of the bad CRC hold marks in their colours; no other kind's shows.
    // The failures' plot area alone, without the legend that names every kind in its colour.
    QChartView *failures_view = page.findChildren<QChartView *>().value(1);
    QVERIFY(failures_view != nullptr);
    const QRect plot = failures_view->mapFromScene(failures_view->chart()->plotArea()).boundingRect();
    const QImage picture = failures_view->grab(plot.adjusted(-6, -6, 6, 6)).toImage();
    if (!qEnvironmentVariableIsEmpty("TONALIT_SHOT"))
        form->grab().save(qEnvironmentVariable("TONALIT_SHOT"));
    QVERIFY(pixels_of(picture, QColor(0xc0, 0x00, 0x00)) > 20);
    QVERIFY(pixels_of(picture, QColor(0xb0, 0x90, 0x00)) > 20);
    QCOMPARE(pixels_of(picture, QColor(0x00, 0x90, 0x50)), 0); // late
    QCOMPARE(pixels_of(picture, QColor(0x50, 0x50, 0xc0)), 0); // echo only
    QVERIFY2(shown.isEmpty(), "the poll shows no box for a lost read");
}

void LineChartWindowTest::hiddenPageDrawsNothingAndCatchesUp() {
    start({});
    LineChartPage &page = chart_page();
    show_page(form->exchange_log_page());
    const int fills = page.fills();
    for (int i = 0; i < 3; ++i)
        tick();
    QTest::qWait(1500); // longer than the page's own refresh
    QCOMPARE(page.fills(), fills);

    // Shown, it draws at once what came while it was hidden: three polls of three reads each.
    show_page(&page);
    QCOMPARE(page.fills(), fills + 1);
    QCOMPARE(page.volume_series().count() + page.temperature_series().count() + page.state_series().count() > 0, true);

    // Nothing new, nothing filled again; a new exchange is drawn within the page's refresh, its answer time as
    // the link measured it.
    QTest::qWait(1200);
    QCOMPARE(page.fills(), fills + 1);
    tonalit::Exchange timed;
    timed.address = tonalit::sim::Options{}.address;
    timed.function = 0x03;
    timed.first_register = tonalit::reg_volume;
    timed.values = {1};
    timed.answer = {17};
    timed.sent_bytes = {0x32, 0x03, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00};
    timed.sent = tonalit::Exchange::Clock::now();
    timed.ended = timed.sent + std::chrono::milliseconds(40);
    timed.answer_time = std::chrono::microseconds(2500);
    form->exchange_log().record(timed);
    QTRY_COMPARE_WITH_TIMEOUT(page.fills(), fills + 2, 3000);
    QCOMPARE(page.answer_series().points().back().y(), 2.5);

    // Hidden again, it stops.
    show_page(form->exchange_log_page());
    tick();
    QTest::qWait(1500);
    QCOMPARE(page.fills(), fills + 2);
}

// The three plot areas on the page, in its coordinates.
static QList<QRect> plot_areas(const LineChartPage &page) {
    QList<QRect> areas;
    for (QChartView *view : page.findChildren<QChartView *>())
        areas << QRect(view->mapTo(&page, view->mapFromScene(view->chart()->plotArea()).boundingRect().topLeft()),
                       view->mapFromScene(view->chart()->plotArea()).boundingRect().size());
    return areas;
}

void LineChartWindowTest::chartsShareTheirTimeAxisAndNameEveryKind() {
    start({}, QSize()); // the size the window opens at
    const QSize opened = form->size();
    LineChartPage &page = chart_page();
    show_page(&page);
    tick();
    for (const QSize size : {opened, form->minimumSizeHint(), QSize(900, 700), QSize(1400, 900)}) {
        form->resize(size);
        QCoreApplication::processEvents();
        QTest::qWait(1100); // a refresh, whose axes' labels may change width
        const QList<QRect> areas = plot_areas(page);
        QCOMPARE(areas.size(), 3);
        for (const QRect &area : areas) {
            QVERIFY(std::abs(area.left() - areas[0].left()) <= 1); // to the pixel, as drawn
            QVERIFY(std::abs(area.right() - areas[0].right()) <= 1);
            QVERIFY(area.height() > 10);
        }
        // No label is cut to "...": the rows' names, the values, the times under the last chart.
        for (QChartView *view : page.findChildren<QChartView *>())
            for (QAbstractAxis *axis : view->chart()->axes()) {
                QVERIFY2(!axis->labelsVisible() || !axis->labelsTruncated(),
                         qPrintable(QStringLiteral("%1×%2").arg(size.width()).arg(size.height())));
            }
        // Every kind's row has room for its name: nine rows of the axis's labels, none left out.
        QChartView *failures = page.findChildren<QChartView *>().value(1);
        auto *kinds = qobject_cast<QCategoryAxis *>(failures->chart()->axes(Qt::Vertical).value(0));
        QVERIFY(kinds != nullptr);
        QCOMPARE(kinds->count(), tonalit::failure_kinds);
        const QFontMetrics metrics(kinds->labelsFont());
        QVERIFY2(areas[1].height() >= tonalit::failure_kinds * metrics.height(),
                 qPrintable(QStringLiteral("%1×%2: rows of %3 px")
                                .arg(size.width())
                                .arg(size.height())
                                .arg(areas[1].height() / tonalit::failure_kinds)));
        int widest = 0;
        for (const QString &name : kinds->categoriesLabels())
            widest = std::max(widest, metrics.horizontalAdvance(name));
        QVERIFY2(failures->chart()->plotArea().left() >= widest, "room for the names left of the rows");
    }
}

void LineChartWindowTest::statusLinesAreThePolledDevicesOnly() {
    start({});
    device->set_reg(tonalit::reg_volume, 17);
    tick();
    // A read that covers the status registers at another address, as a search's confirmation does.
    tonalit::Exchange other;
    other.address = 12;
    other.function = 0x03;
    other.first_register = 0;
    other.values = {10};
    other.answer = {12, 0, 0, 0, 0, 0, 40, 0, 55, 7};
    other.sent = other.ended = tonalit::Exchange::Clock::now();
    form->exchange_log().record(other);
    tick();
    LineChartPage &page = chart_page();
    show_page(&page);
    QVERIFY(page.volume_series().count() > 0);
    for (const QPointF &point : page.volume_series().points())
        QCOMPARE(point.y(), 17.0);
}

int main(int argc, char **argv) {
    PanelApplication app(argc, argv);
    LineChartWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "line_chart_window_test.moc"
