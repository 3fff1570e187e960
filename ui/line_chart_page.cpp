#include "line_chart_page.h"

#include "window_texts.h"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFontMetrics>
#include <QGraphicsLayout>
#include <QLineSeries>
#include <QScatterSeries>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

using tonalit::FailureKind;
using tonalit::LineStep;

constexpr int refresh_interval_ms = 1000;
constexpr qreal answer_axis_floor_ms = 10; // the answer times' axis shows at least this much
constexpr qreal status_axis_floor = 10;
constexpr qreal headroom = 1.1;
constexpr int minute_ticks = 11;          // a tick a minute over the 10 minutes
constexpr int most_value_ticks = 5;       // fewer where the chart is too low for their labels (Qt cuts them to "...")
const QMargins chart_margins(4, 2, 4, 2); // before the widening that lines the plot areas up
constexpr int row_gap = 3;                // between two kinds' names, the least Qt Charts draws both with
constexpr qreal label_scale = 0.9;        // the charts' texts a little smaller than the window's

// Each kind's row, top to bottom, its name and the colour of its marks.
struct FailureRow {
    FailureKind kind;
    const char *name;
    QColor colour;
};
const std::array<FailureRow, tonalit::failure_kinds> failure_rows{{
    {FailureKind::silent, window_texts::chart_silent, QColor(0xc0, 0x00, 0x00)},
    {FailureKind::garbled, window_texts::chart_garbled, QColor(0xe0, 0x70, 0x00)},
    {FailureKind::bad_crc, window_texts::chart_bad_crc, QColor(0xb0, 0x90, 0x00)},
    {FailureKind::exception, window_texts::chart_exception, QColor(0x80, 0x00, 0xa0)},
    {FailureKind::out_of_step, window_texts::chart_out_of_step, QColor(0x00, 0x70, 0xa0)},
    {FailureKind::collision, window_texts::chart_collision, QColor(0xd0, 0x00, 0x80)},
    {FailureKind::late, window_texts::chart_late, QColor(0x00, 0x90, 0x50)},
    {FailureKind::echo_only, window_texts::chart_echo_only, QColor(0x50, 0x50, 0xc0)},
    {FailureKind::port_gone, window_texts::chart_port_gone, QColor(0x40, 0x40, 0x40)},
}};

qreal ms_since_epoch(LineStep::Clock::time_point at) {
    return static_cast<qreal>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

// A step's point sits in its middle.
qreal step_x(const LineStep &step) { return ms_since_epoch(step.start + tonalit::LineHistory::step / 2); }

QChart *bare_chart() {
    auto *chart = new QChart;
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->setBackgroundRoundness(0);
    chart->setMargins(chart_margins);
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->legend()->hide();
    return chart;
}

QScatterSeries *marks(const QString &name, const QColor &colour, qreal size) {
    auto *series = new QScatterSeries;
    series->setName(name);
    series->setMarkerSize(size);
    series->setColor(colour);
    series->setBorderColor(colour);
    return series;
}

} // namespace

LineChartPage::LineChartPage(tonalit::ExchangeLog &log, QWidget *parent) : QWidget(parent), log_(log) {
    setObjectName(QStringLiteral("line_chart_page"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);

    QChart *answer_chart = bare_chart();
    answer_chart->setTitle(QString::fromUtf8(window_texts::chart_answer_time));
    answers_ = marks(QString::fromUtf8(window_texts::chart_answer_time), QColor(0x20, 0x60, 0xc0), 5);
    answer_chart->addSeries(answers_);
    answer_axis_ = new QValueAxis;
    answer_axis_->setLabelFormat(QStringLiteral("%.0f"));
    answer_axis_->setRange(0, answer_axis_floor_ms);
    answer_chart->addAxis(answer_axis_, Qt::AlignLeft);
    answers_->attachAxis(answer_axis_);

    QChart *failure_chart = bare_chart(); // its rows' names say what it is: no title, the rows keep the height
    // A row per kind, the first at the top, named on the left: no legend, so every name shows however narrow
    // the window, and the plot's edges can be those of the other two charts.
    auto *kind_axis = new QCategoryAxis;
    kind_axis->setRange(0, tonalit::failure_kinds);
    kind_axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionCenter);
    kind_axis->setTruncateLabels(false); // the rows' height is kept for the names (below); never "..."
    for (std::size_t row = failure_rows.size(); row-- > 0;)
        kind_axis->append(QString::fromUtf8(failure_rows[row].name), static_cast<qreal>(failure_rows.size() - row));
    for (const FailureRow &kind : failure_rows) {
        auto *series = marks(QString::fromUtf8(kind.name), kind.colour, 7);
        series->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
        failures_[static_cast<std::size_t>(kind.kind)] = series;
        failure_chart->addSeries(series);
    }
    failure_chart->addAxis(kind_axis, Qt::AlignLeft);
    for (QScatterSeries *series : failures_)
        series->attachAxis(kind_axis);

    QChart *status_chart = bare_chart();
    volume_ = new QLineSeries;
    volume_->setName(QString::fromUtf8(window_texts::chart_volume));
    temperature_ = new QLineSeries;
    temperature_->setName(QString::fromUtf8(window_texts::chart_temperature));
    state_ = new QLineSeries;
    state_->setName(QString::fromUtf8(window_texts::chart_state));
    status_axis_ = new QValueAxis;
    status_axis_->setLabelFormat(QStringLiteral("%.0f"));
    status_axis_->setRange(0, status_axis_floor);
    status_chart->addAxis(status_axis_, Qt::AlignLeft);
    for (QLineSeries *series : {volume_, temperature_, state_}) {
        status_chart->addSeries(series);
        series->attachAxis(status_axis_);
    }
    status_chart->legend()->setAlignment(Qt::AlignTop); // names its lines: no title
    status_chart->legend()->show();

    charts_ = {answer_chart, failure_chart, status_chart};
    // The charts share one time axis, whose times are written under the last alone.
    // Each chart's least height in lines of its labels: the failures' nine rows and their names, and for the
    // others their title or legend, two of their value labels and, under the last, the times.
    // A label is drawn only where it does not touch its neighbour: a row is its name and a little more.
    const int line = QFontMetrics(chart_font()).height();
    const std::array<int, 3> least_height{4 * line, tonalit::failure_kinds * (line + row_gap) + row_gap, 6 * line};
    const std::array<int, 3> stretch{3, 3, 4};
    for (std::size_t i = 0; i < charts_.size(); ++i) {
        QChartView *view = add_chart(charts_[i], time_axes_[i]);
        view->setMinimumHeight(least_height[i]);
        layout->addWidget(view, stretch[i]);
    }
    time_axes_[0]->setLabelsVisible(false);
    time_axes_[1]->setLabelsVisible(false);

    timer_ = new QTimer(this);
    timer_->setInterval(refresh_interval_ms);
    connect(timer_, &QTimer::timeout, this, &LineChartPage::refresh);
}

// A chart in its view, with a time axis of the wall clock under it; the view owns the chart.
QChartView *LineChartPage::add_chart(QChart *chart, QDateTimeAxis *&time_axis) {
    time_axis = new QDateTimeAxis;
    time_axis->setFormat(QStringLiteral("HH:mm"));
    time_axis->setTickCount(minute_ticks);
    chart->addAxis(time_axis, Qt::AlignBottom);
    for (QAbstractSeries *series : chart->series())
        series->attachAxis(time_axis);
    const QFont small = chart_font();
    chart->setTitleFont(small);
    chart->legend()->setFont(small);
    for (QAbstractAxis *axis : chart->axes())
        axis->setLabelsFont(small);
    connect(chart, &QChart::plotAreaChanged, this, &LineChartPage::align_plot_areas);
    auto *view = new QChartView(chart, this);
    view->setFrameShape(QFrame::NoFrame);
    return view;
}

// Each chart lays out its own plot area, whose left edge follows its value axis's labels: each chart's margins
// are widened by what its labels are narrower than the widest, so one moment is at one x in all three. Called
// as a chart's plot area changes (its labels, its size); margins already right change nothing, so it settles.
QFont LineChartPage::chart_font() const {
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * label_scale);
    return small;
}

void LineChartPage::align_plot_areas() {
    std::array<qreal, 3> left_labels{}, right_labels{};
    qreal left = 0, right = 0;
    for (std::size_t i = 0; i < charts_.size(); ++i) {
        const QChart &chart = *charts_[i];
        const QRectF plot = chart.plotArea();
        if (!plot.isValid() || plot.right() > chart.size().width())
            return; // not laid out yet, or squeezed to nothing: nothing to line up
        left_labels[i] = plot.left() - chart.margins().left();
        right_labels[i] = chart.size().width() - plot.right() - chart.margins().right();
        left = std::max(left, left_labels[i]);
        right = std::max(right, right_labels[i]);
    }
    // As many value labels as the height holds, each with a line of room to the next.
    const qreal line = QFontMetricsF(chart_font()).height();
    for (auto [axis, chart] : {std::pair{answer_axis_, charts_[0]}, std::pair{status_axis_, charts_[2]}}) {
        const int ticks =
            std::clamp(static_cast<int>(chart->plotArea().height() / (2 * line)) + 1, 2, most_value_ticks);
        if (axis->tickCount() != ticks)
            axis->setTickCount(ticks);
    }
    if (left + right >= charts_[0]->size().width() / 2)
        return; // labels wider than half the page: leave each chart its own layout
    for (std::size_t i = 0; i < charts_.size(); ++i) {
        QMargins margins = chart_margins;
        margins.setLeft(chart_margins.left() + static_cast<int>(std::lround(left - left_labels[i])));
        margins.setRight(chart_margins.right() + static_cast<int>(std::lround(right - right_labels[i])));
        if (charts_[i]->margins() != margins)
            charts_[i]->setMargins(margins);
    }
}

void LineChartPage::refresh() {
    const tonalit::ExchangeLog::HistoryView view = log_.history(shown_revision_);
    const qreal now = ms_since_epoch(view.now);
    const qreal start = now - static_cast<qreal>(std::chrono::milliseconds(tonalit::LineHistory::span).count());
    for (QDateTimeAxis *axis : time_axes_)
        axis->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(start)),
                       QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now)));
    if (!view.changed)
        return;
    shown_revision_ = view.revision;
    fill(view.steps);
}

void LineChartPage::fill(const std::vector<LineStep> &steps) {
    QList<QPointF> answers;
    std::array<QList<QPointF>, tonalit::failure_kinds> failures;
    QList<QPointF> volume, temperature, state;
    qreal slowest_ms = 0, highest_status = 0;
    // The status lines are the device polled last: a connect to another address starts them again.
    const auto polled =
        std::find_if(steps.rbegin(), steps.rend(), [](const LineStep &s) { return s.status_address >= 0; });
    const int device = polled == steps.rend() ? -1 : polled->status_address;
    for (const LineStep &step : steps) {
        const qreal x = step_x(step);
        if (step.answers > 0) {
            const qreal fastest = static_cast<qreal>(step.fastest_us) / 1000,
                        slowest = static_cast<qreal>(step.slowest_us) / 1000;
            answers.append(QPointF(x, fastest));
            if (step.slowest_us != step.fastest_us)
                answers.append(QPointF(x, slowest));
            slowest_ms = std::max(slowest_ms, slowest);
        }
        for (std::size_t row = 0; row < failure_rows.size(); ++row) {
            if (step.failed(failure_rows[row].kind) > 0)
                failures[static_cast<std::size_t>(failure_rows[row].kind)].append(
                    QPointF(x, static_cast<qreal>(failure_rows.size() - row) - 0.5));
        }
        const auto add = [&](QList<QPointF> &line, const std::optional<std::uint16_t> &value) {
            if (value && step.status_address == device) {
                line.append(QPointF(x, *value));
                highest_status = std::max(highest_status, static_cast<qreal>(*value));
            }
        };
        add(volume, step.volume);
        add(temperature, step.temperature);
        add(state, step.state);
    }
    // A series given new points is drawn again: one whose points are the same is left alone.
    const auto put = [](QXYSeries &series, const QList<QPointF> &points) {
        if (series.points() != points)
            series.replace(points);
    };
    put(*answers_, answers);
    for (std::size_t kind = 0; kind < failures.size(); ++kind)
        put(*failures_[kind], failures[kind]);
    put(*volume_, volume);
    put(*temperature_, temperature);
    put(*state_, state);
    answer_axis_->setRange(0, std::max(answer_axis_floor_ms, slowest_ms * headroom));
    status_axis_->setRange(0, std::max(status_axis_floor, highest_status * headroom));
    ++fills_;
}

void LineChartPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    refresh();
    timer_->start();
}

void LineChartPage::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    timer_->stop();
}
