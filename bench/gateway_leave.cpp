// gateway_leave: how long "Завершить сеанс" and closing the window take while the real main window connects
// to a gateway that never answers (a listener on 127.0.0.1 whose queue is full, so the system drops every
// connection request). Each run starts the connect, lets it wait 300 ms, then leaves it; the figure is from
// the click (or the close) until the device thread has ended the connect. The promise is the request in
// flight, 0.5 s; the connect's own bound is 3 s.

#include "bench_options.h"
#include "idle_gateway.h"
#include "number_text.h"
#include "panel_application.h"
#include "tform1.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char usage[] = "Usage: gateway_leave [--runs N]\n"
                     "  --runs N   how many times each way of leaving is measured (default 20)\n";

// The device thread's connect waits for the gateway this long before the operator leaves it.
constexpr int connect_wait_ms = 300;
// What the operator is promised: the request in flight.
constexpr double promise_ms = 500;

void run_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Row {
    std::string way;
    std::vector<double> ms;
};

// One run: a fresh window starts the connect, then leaves it; returns the milliseconds the leaving took.
double leave_once(const tonalit::sim::IdleGateway &gateway, bool close, std::vector<std::string> &problems) {
    auto window = std::make_unique<TForm1>();
    window->set_message_presenter([&problems](QMessageBox::Icon, const QString &, const QString &text) {
        problems.push_back("a box was shown: " + text.toStdString());
    });
    window->set_port_text(QString::fromStdString(gateway.port_name()));
    window->show();
    window->Button1Click();
    run_for(connect_wait_ms);
    if (window->wait_for_device(0))
        throw std::runtime_error("the connect to the silent gateway ended before it was left");
    QElapsedTimer taken;
    taken.start();
    if (close) {
        window->close(); // returns once the device thread has ended
    } else {
        window->Button1Click();
        if (!window->wait_for_device(10000))
            throw std::runtime_error("the disconnect did not end the connect within 10 s");
    }
    const double ms = taken.nsecsElapsed() * 1e-6;
    if (window->panel_state().link.is_open())
        problems.push_back("the link is open after the connect was left");
    return ms;
}

} // namespace

int main(int argc, char **argv) {
    int runs = 20;
    tonalit::bench::BenchOptions options("gateway_leave", usage);
    options.number("--runs", runs, 1, 10000);
    if (const auto done = options.parse(argc, argv))
        return *done;

    PanelApplication app(argc, argv);
    std::vector<Row> rows = {{"\"Завершить сеанс\" during the connect", {}}, {"window closed during the connect", {}}};
    std::vector<std::string> problems;
    try {
        const tonalit::sim::IdleGateway gateway(tonalit::sim::IdleGateway::Queue::full);
        for (int run = 0; run < runs; ++run)
            for (std::size_t way = 0; way < rows.size(); ++way)
                rows[way].ms.push_back(leave_once(gateway, way == 1, problems));
    } catch (const std::exception &error) {
        problems.push_back(error.what());
    }

    std::printf("Platform: %s; the connect waits %d ms for a gateway that never answers, then is left\n\n",
                qUtf8Printable(QGuiApplication::platformName()), connect_wait_ms);
    std::printf("| way of leaving | runs | median | worst | promised |\n|---|---|---|---|---|\n");
    for (Row &row : rows) {
        if (row.ms.empty())
            continue;
        std::sort(row.ms.begin(), row.ms.end());
        const double worst = row.ms.back();
        std::printf("| %s | %zu | %.1f ms | %.1f ms | %.0f ms |\n", row.way.c_str(), row.ms.size(),
                    row.ms[row.ms.size() / 2], worst, promise_ms);
        if (worst > promise_ms)
            problems.push_back(row.way + ": worst " + std::to_string(worst) + " ms, beyond the request in flight");
    }
    for (const auto &p : problems)
        std::printf("  FAILED: %s\n", p.c_str());
    return problems.empty() ? 0 : 1;
}
