#pragma once
// The page "График линии": the line's last 10 minutes from the exchange log's history, in three charts on one
// time axis: each answer's time, the failed exchanges by kind (a row each), and the status registers' values.
// It draws only while shown: hidden it takes nothing from the log, and when shown it catches up at once.

#include "exchange_log.h"

#include <QWidget>

#include <array>
#include <cstdint>

class QTimer;
class QChart;
class QChartView;
class QDateTimeAxis;
class QValueAxis;
class QScatterSeries;
class QLineSeries;

class LineChartPage : public QWidget {
    Q_OBJECT
public:
    explicit LineChartPage(tonalit::ExchangeLog &log, QWidget *parent = nullptr);

    // Draws what the log holds now; the page's own timer calls it once a second while the page is shown.
    void refresh();

    // What the charts hold, for the tests: the answer times' points, each failure kind's marks, the status lines.
    const QScatterSeries &answer_series() const { return *answers_; }
    const QScatterSeries &failure_series(tonalit::FailureKind kind) const {
        return *failures_[static_cast<std::size_t>(kind)];
    }
    const QLineSeries &volume_series() const { return *volume_; }
    const QLineSeries &temperature_series() const { return *temperature_; }
    const QLineSeries &state_series() const { return *state_; }
    // How many times the series were filled from the log (a hidden page fills none).
    int fills() const { return fills_; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QChartView *add_chart(QChart *chart, QDateTimeAxis *&time_axis);
    void fill(const std::vector<tonalit::LineStep> &steps);
    void align_plot_areas();
    QFont chart_font() const;

    tonalit::ExchangeLog &log_;
    QTimer *timer_ = nullptr;
    std::uint64_t shown_revision_ = ~std::uint64_t{0};
    int fills_ = 0;
    std::array<QChart *, 3> charts_{}; // top to bottom; their views own them
    std::array<QDateTimeAxis *, 3> time_axes_{};
    QValueAxis *answer_axis_ = nullptr;
    QValueAxis *status_axis_ = nullptr;
    QScatterSeries *answers_ = nullptr;
    std::array<QScatterSeries *, tonalit::failure_kinds> failures_{};
    QLineSeries *volume_ = nullptr;
    QLineSeries *temperature_ = nullptr;
    QLineSeries *state_ = nullptr;
};
