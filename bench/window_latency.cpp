// window_latency: how late the window's thread answers while the device thread works on a bad line. A
// heartbeat timer on the window's thread asks to fire every 10 ms; the figure is how much later than that it
// fired at worst, while the real main window is connected to a silent device, refreshes against a silent
// device, uploads 64 KiB at 9600 bit/s to the paced simulated device, and talks to a device whose every answer
// trickles in one byte at a time.

#include "number_text.h"
#include "panel_application.h"
#include "registers.h"
#include "sim_device.h"
#include "temp_file.h"
#include "tform1.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const char usage[] = "Usage: window_latency [--size BYTES] [--idle SECONDS]\n"
                     "  --size BYTES     the size of the file uploaded at 9600 bit/s (default 65536)\n"
                     "  --idle SECONDS   how long to stay connected to the silent device (default 10)\n";

constexpr int heartbeat_ms = 10;

// Records how much later than asked each tick of a 10 ms timer on the window's thread fires.
class Heartbeat {
public:
    Heartbeat() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(heartbeat_ms);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double now = clock_.nsecsElapsed() * 1e-6;
            worst_ = std::max(worst_, now - last_ - heartbeat_ms);
            last_ = now;
            ++ticks_;
        });
    }
    void start() {
        worst_ = 0;
        ticks_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void stop() { timer_.stop(); }
    double worst_ms() const { return worst_; }
    int ticks() const { return ticks_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double worst_ = 0;
    int ticks_ = 0;
};

// Runs the window's event loop, as the program's own does, until the condition holds (looked at every 10 ms)
// or the time is up; returns whether it held.
bool run_until(const std::function<bool()> &done, int timeout_ms) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(10);
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Whether every operation posted to the device thread has ended.
bool device_idle(TForm1 &window) { return window.wait_for_device(0); }

void run_for(int ms) {
    run_until([] { return false; }, ms);
}

struct Row {
    std::string scenario;
    double seconds;
    int ticks;
    double worst_ms;
};

// One scenario: a fresh window connected to a fresh device, the heartbeat running over what act does.
class Scenario {
public:
    explicit Scenario(tonalit::sim::Options options) : device_(std::move(options)) {
        window_.set_message_presenter(
            [this](QMessageBox::Icon, const QString &, const QString &text) { boxes_.push_back(text.toStdString()); });
        window_.set_port_text(QString::fromStdString(device_.port()));
        window_.show();
        run_for(100);
    }

    TForm1 &window() { return window_; }
    tonalit::sim::Device &device() { return device_; }
    const std::vector<std::string> &boxes() const { return boxes_; }

    void connect() {
        window_.Button1Click();
        if (!run_until([this] { return device_idle(window_); }, 10000) || !window_.panel_state().link.is_open())
            throw std::runtime_error("the connect did not open " + device_.port());
    }

    Row measure(const std::string &name, const std::function<void()> &act) {
        QElapsedTimer wall;
        heartbeat_.start();
        wall.start();
        act();
        heartbeat_.stop();
        return {name, wall.nsecsElapsed() * 1e-9, heartbeat_.ticks(), heartbeat_.worst_ms()};
    }

private:
    tonalit::sim::Device device_;
    TForm1 window_;
    Heartbeat heartbeat_;
    std::vector<std::string> boxes_;
};

void select_slot(TForm1 &window, int slot) {
    auto *list = window.findChild<QTreeWidget *>(QStringLiteral("lv"));
    if (list == nullptr || list->topLevelItemCount() <= slot)
        throw std::runtime_error("the slot list has no row to pick");
    list->setCurrentItem(list->topLevelItem(slot));
}

} // namespace

int main(int argc, char **argv) {
    int size = 65536;
    int idle_seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        try {
            if (option == "--size" && i + 1 < argc)
                size = tonalit::parse_int(argv[++i]);
            else if (option == "--idle" && i + 1 < argc)
                idle_seconds = tonalit::parse_int(argv[++i]);
            else if (option == "--help") {
                std::cout << usage;
                return 0;
            } else
                throw std::invalid_argument(option);
        } catch (const std::exception &) {
            std::cerr << "window_latency: bad option " << option << "\n" << usage;
            return 2;
        }
    }

    PanelApplication app(argc, argv);
    std::vector<Row> rows;
    std::vector<std::string> problems;
    try {
        {
            tonalit::sim::Options options;
            options.fault = tonalit::sim::Fault::silent;
            Scenario silent(options);
            rows.push_back(silent.measure(std::to_string(idle_seconds) + " s connected to a silent device", [&] {
                silent.window().Button1Click();
                run_for(idle_seconds * 1000);
            }));
        }
        {
            Scenario refresh({});
            refresh.connect();
            refresh.device().set_fault(tonalit::sim::Fault::silent);
            rows.push_back(refresh.measure("refresh against a silent device", [&] {
                refresh.window().Button6Click();
                run_until([&] { return device_idle(refresh.window()); }, 60000);
            }));
            if (refresh.boxes() != std::vector<std::string>{"Устройство не отвечает."})
                problems.push_back("the refresh against a silent device did not end with one box");
        }
        {
            tonalit::sim::Options options;
            options.line_speed = 9600;
            Scenario upload(options);
            upload.connect();
            upload.window().Button6Click();
            run_until([&] { return device_idle(upload.window()); }, 60000);
            select_slot(upload.window(), 3);
            const tonalit::bench::TempFile payload(tonalit::bench::random_bytes(size, 20261221));
            upload.window().set_file_chooser([&payload] { return QString::fromStdString(payload.path()); });
            rows.push_back(upload.measure(std::to_string(size) + "-byte upload at 9600 bit/s", [&] {
                upload.window().Button5Click();
                run_until([&] { return device_idle(upload.window()); }, 30 * 60 * 1000);
            }));
            const auto stored = upload.device().slot(3);
            if (!stored || static_cast<int>(stored->size()) != size)
                problems.push_back("the upload at 9600 bit/s did not land");
        }
        {
            tonalit::sim::Options options;
            options.line.trickle = true;
            Scenario trickle(options);
            rows.push_back(trickle.measure("connect and 10 s polled, every answer trickling a byte per 0.45 s", [&] {
                trickle.window().Button1Click();
                run_for(10000);
            }));
        }
    } catch (const std::exception &error) {
        problems.push_back(error.what());
    }

    std::printf("Platform: %s; heartbeat every %d ms on the window's thread\n\n",
                qUtf8Printable(QGuiApplication::platformName()), heartbeat_ms);
    std::printf("| scenario | time | heartbeats | worst lateness |\n|---|---|---|---|\n");
    for (const Row &row : rows)
        std::printf("| %s | %.1f s | %d | %.1f ms |\n", row.scenario.c_str(), row.seconds, row.ticks, row.worst_ms);
    for (const auto &p : problems)
        std::printf("  FAILED: %s\n", p.c_str());
    return problems.empty() ? 0 : 1;
}
