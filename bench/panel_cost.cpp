// panel_cost: what the window program itself costs the machine. It drives the real main window as the
// operator would, against a tonalit-sim process paced at 115200 bit/s (so the device's work is not the
// panel's): connect, stay connected and idle while the status poll runs once a second, refresh the slot
// list, upload a file. It prints the program's CPU time over the idle period and its peak resident memory,
// then the CPU time per request of paced uploads with the exchange log's page hidden and shown, of an
// unpaced upload, and of tonalit-cli doing the same uploads as a process of its own.

#include "bench_options.h"
#include "device_process.h"
#include "exchange_log_page.h"
#include "number_text.h"
#include "panel_application.h"
#include "process_helpers.h"
#include "temp_file.h"
#include "tform1.h"
#include "tform2.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char usage[] = "Usage: panel_cost [--idle SECONDS] [--size BYTES] [--rounds N] [--chart]\n"
                     "  --idle SECONDS  how long to stay connected and idle (default 30)\n"
                     "  --size BYTES    the size of the uploaded file (default 65536)\n"
                     "  --rounds N      uploads of each kind whose CPU time is measured; the median is shown "
                     "(default 3)\n"
                     "  --chart         also upload with the page \"График линии\" shown\n";

constexpr int paced_speed = 115200;
constexpr int device_address = 50;

double seconds_of(const rusage &usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// User and system time of this process, all its threads.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds_of(usage);
}

// The same of the calling thread alone: the window's.
double thread_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return seconds_of(usage);
}

// VmHWM: the peak resident set of this process so far, in KiB.
long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) {
            // "VmHWM:\t   30792 kB"
            const auto first = line.find_first_of("0123456789");
            const auto last = line.find_last_of("0123456789");
            if (first != std::string::npos)
                return tonalit::parse_int(line.substr(first, last - first + 1));
        }
    return -1;
}

int count_starting(const std::vector<std::string> &lines, const std::string &prefix) {
    int n = 0;
    for (const auto &line : lines)
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Runs the event loop for a while, as the program does between the operator's actions.
void run_events_for(int ms) {
    QTimer::singleShot(ms, Qt::PreciseTimer, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// Answers the file dialog that the upload button opens with the given path.
void answer_file_dialog_with(const std::string &path) {
    auto *poll = new QTimer(qApp);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll, file = QString::fromStdString(path)] {
        if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            dialog->selectFile(file);
            static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept takes the selected file
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start();
}

// Runs the event loop until the condition holds, looking every 200 ms: the loop sleeps between, as the
// program's own does, so the wait adds next to nothing to the CPU time measured around it.
void run_events_until(const std::function<bool()> &done, int timeout_ms) {
    QElapsedTimer waited;
    waited.start();
    QTimer look;
    look.setInterval(200);
    QObject::connect(&look, &QTimer::timeout, qApp, [&] {
        if (done() || waited.elapsed() > timeout_ms)
            QCoreApplication::exit(0);
    });
    look.start();
    QCoreApplication::exec();
}

// The CPU time of one upload (of it the window's thread's) and the requests the device received for it.
struct Cost {
    double cpu = 0;
    double window_cpu = 0;
    std::size_t requests = 0;
    double ms_per_request() const { return requests > 0 ? 1000.0 * cpu / static_cast<double>(requests) : 0; }
};

struct Costs {
    std::vector<Cost> runs;
    // The run of the median CPU time.
    Cost median_cost() const {
        if (runs.empty())
            return {};
        std::vector<Cost> sorted = runs;
        std::sort(sorted.begin(), sorted.end(), [](const Cost &a, const Cost &b) { return a.cpu < b.cpu; });
        return sorted[sorted.size() / 2];
    }
};

// One upload through the window, its CPU time counted from the click's return (the file was chosen) to the
// moment the progress dialog went, that is, the end of the final refresh.
Cost window_upload(TForm1 &form, tonalit::bench::DeviceProcess &device, int size) {
    auto *list = form.findChild<QTreeWidget *>(QStringLiteral("lv"));
    list->setCurrentItem(list->topLevelItem(0)); // the last refresh rebuilt the rows
    device.take_requests();
    form.Button5Click();
    const double before = cpu_seconds();
    const double window_before = thread_cpu_seconds();
    QWidget *dialog = form.progress_dialog();
    run_events_until([dialog] { return !dialog->isVisible(); }, 10 * 60 * 1000);
    const Cost cost{cpu_seconds() - before, thread_cpu_seconds() - window_before, device.take_requests().size()};
    if (dialog->isVisible())
        throw std::runtime_error("an upload of " + std::to_string(size) + " bytes did not end within 10 minutes");
    return cost;
}

// tonalit-cli as a process of its own, its whole CPU time from start to exit (wait4 gives that child's alone).
Cost cli_upload(tonalit::bench::DeviceProcess &device, const std::string &file) {
    device.take_requests();
    const std::string program = TONALIT_CLI_PROGRAM;
    const std::vector<std::string> arguments{
        "--port", device.port(), "--speed", std::to_string(paced_speed), "--address", std::to_string(device_address),
        "upload", "0",           file};
    rusage usage{};
    const int status = tonalit::support::run_quiet(program, arguments, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("tonalit-cli upload did not end with 0");
    return {seconds_of(usage), 0, device.take_requests().size()};
}

void print_cost(const char *what, const Cost &cost, int size, const Cost &cli) {
    const double per_request = cost.requests > 0 ? 1000.0 / static_cast<double>(cost.requests) : 0;
    char split[64] = "";
    if (cost.window_cpu > 0)
        std::snprintf(split, sizeof split, "%.3f + %.3f ms", cost.window_cpu * per_request,
                      (cost.cpu - cost.window_cpu) * per_request);
    std::printf("| %s | %zu | %.3f s | %.3f ms | %s | %.1f ms | %.2f x |\n", what, cost.requests, cost.cpu,
                cost.ms_per_request(), split, 1000.0 * cost.cpu * (1 << 20) / size,
                cli.ms_per_request() > 0 ? cost.ms_per_request() / cli.ms_per_request() : 0.0);
}

} // namespace

int main(int argc, char **argv) {
    int idle_seconds = 30;
    int size = 65536;
    int rounds = 3;
    bool chart = false;
    tonalit::bench::BenchOptions options("panel_cost", usage);
    options.number("--idle", idle_seconds, 0, 3600)
        .number("--size", size, 0, 1 << 24)
        .number("--rounds", rounds, 1, 100)
        .flag("--chart", chart);
    if (const auto done = options.parse(argc, argv))
        return *done;

    PanelApplication app(argc, argv);
    std::vector<std::string> problems;
    try {
        tonalit::bench::DeviceProcess device(TONALIT_SIM_PROGRAM, {"--speed", std::to_string(paced_speed)});
        TForm1 Form1;
        const auto record = [&problems](QMessageBox::Icon, const QString &caption, const QString &text) {
            problems.push_back("a box \"" + caption.toStdString() + "\": " + text.toStdString());
        };
        Form1.set_message_presenter(record);
        Form1.set_port_text(QString::fromStdString(device.port()));
        Form1.show();
        run_events_for(200);
        const long start_kib = peak_resident_kib();

        Form1.Button1Click();
        Form1.wait_for_device();
        if (!Form1.panel_state().link.is_open())
            throw std::runtime_error("the connect did not open " + device.port());
        device.take_requests();
        const double cpu_before = cpu_seconds();
        QElapsedTimer wall;
        wall.start();
        run_events_for(idle_seconds * 1000);
        const double cpu = cpu_seconds() - cpu_before;
        const double elapsed = wall.nsecsElapsed() * 1e-9;
        const auto idle_requests = device.take_requests();
        const int polls = count_starting(idle_requests, std::to_string(device_address) + " 03 6 ");
        std::printf("Platform: %s; device: tonalit-sim paced at %d bit/s, in its own process\n",
                    qUtf8Printable(QGuiApplication::platformName()), paced_speed);
        std::printf("Idle and connected for %.1f s: %d status polls (%zu requests), CPU %.3f s = %.3f %% of one core\n",
                    elapsed, polls, idle_requests.size(), cpu, 100.0 * cpu / elapsed);
        std::fflush(stdout);

        Form1.Button6Click();
        Form1.wait_for_device();
        const auto refresh_requests = device.take_requests();
        auto *list = Form1.findChild<QTreeWidget *>(QStringLiteral("lv"));
        if (list == nullptr || list->topLevelItemCount() == 0)
            throw std::runtime_error("the refresh left no rows to pick a slot from");
        list->setCurrentItem(list->topLevelItem(0));
        const tonalit::bench::TempFile payload(tonalit::bench::random_bytes(size, 20240917));
        answer_file_dialog_with(payload.path());
        QElapsedTimer upload_time;
        upload_time.start();
        Form1.Button5Click();
        run_events_until([dialog = Form1.progress_dialog()] { return !dialog->isVisible(); }, 10 * 60 * 1000);
        const double upload_seconds = upload_time.nsecsElapsed() * 1e-9;
        const auto upload_requests = device.take_requests();
        run_events_for(200);

        const QTreeWidgetItem *row = list->topLevelItem(0);
        if (row == nullptr || row->text(1) != QString::number(size))
            problems.push_back("the list does not show the uploaded size in slot 0");
        if (count_starting(refresh_requests, std::to_string(device_address) + " 06 2 7") != 8)
            problems.push_back("the refresh did not ask for the eight slots");
        if (count_starting(upload_requests, std::to_string(device_address) + " 10 10 ") != (size + 239) / 240)
            problems.push_back("the upload did not send every chunk");

        const auto *summary = Form1.findChild<QLabel *>(QStringLiteral("Label3"));
        std::printf("Upload of %d bytes through the window: %.3f s from the click to the end of its final refresh; "
                    "the summary reads \"%s\"\n",
                    size, upload_seconds, summary != nullptr ? qUtf8Printable(summary->text()) : "?");
        std::printf("Peak resident memory: %.1f MiB at the window's start, %.1f MiB after connect, refresh and a "
                    "%d-byte upload\n",
                    start_kib / 1024.0, peak_resident_kib() / 1024.0, size);
        std::fflush(stdout);

        // The CPU time per request: paced uploads with the exchange log's page hidden and shown, alternating,
        // then the same file unpaced, and tonalit-cli doing both as a process of its own.
        Form1.set_file_chooser([path = QString::fromStdString(payload.path())] { return path; });
        auto *pages = Form1.findChild<QTabWidget *>(QStringLiteral("PageControl1"));
        int list_page = 0;
        while (list_page < pages->count() && !pages->widget(list_page)->isAncestorOf(list))
            ++list_page;
        const int log_page = pages->indexOf(Form1.exchange_log_page());
        const int chart_page = pages->indexOf(Form1.findChild<QWidget *>(QStringLiteral("line_chart_page")));
        Costs hidden, shown, chart_shown, cli, unpaced, cli_unpaced;
        for (int round = 0; round < rounds; ++round) {
            pages->setCurrentIndex(list_page);
            hidden.runs.push_back(window_upload(Form1, device, size));
            pages->setCurrentIndex(log_page);
            shown.runs.push_back(window_upload(Form1, device, size));
            if (chart) {
                pages->setCurrentIndex(chart_page);
                chart_shown.runs.push_back(window_upload(Form1, device, size));
            }
        }
        pages->setCurrentIndex(list_page);
        Form1.Button1Click(); // the disconnect: the panel holds the port alone while connected
        Form1.wait_for_device();
        for (int round = 0; round < rounds; ++round)
            cli.runs.push_back(cli_upload(device, payload.path()));
        {
            tonalit::bench::DeviceProcess fast(TONALIT_SIM_PROGRAM, {});
            Form1.set_port_text(QString::fromStdString(fast.port()));
            Form1.Button1Click();
            Form1.wait_for_device();
            if (!Form1.panel_state().link.is_open())
                throw std::runtime_error("the connect did not open " + fast.port());
            for (int round = 0; round < rounds; ++round)
                unpaced.runs.push_back(window_upload(Form1, fast, size));
            Form1.Button1Click();
            Form1.wait_for_device();
            for (int round = 0; round < rounds; ++round)
                cli_unpaced.runs.push_back(cli_upload(fast, payload.path()));
        }
        const Cost cli_cost = cli.median_cost();
        const Cost cli_unpaced_cost = cli_unpaced.median_cost();
        std::printf("\nCPU time of a %d-byte upload, median of %d (the program's user + system time, all threads; "
                    "the device is another process):\n\n",
                    size, rounds);
        std::printf("| upload | requests | CPU | per request | window's thread + the rest | per MiB | of the CLI's "
                    "per request |\n");
        std::printf("|---|---|---|---|---|---|---|\n");
        print_cost("panel, paced at 115200, log page hidden", hidden.median_cost(), size, cli_cost);
        print_cost("panel, paced at 115200, log page shown", shown.median_cost(), size, cli_cost);
        if (chart)
            print_cost("panel, paced at 115200, chart page shown", chart_shown.median_cost(), size, cli_cost);
        print_cost("tonalit-cli, paced at 115200", cli_cost, size, cli_cost);
        print_cost("panel, unpaced", unpaced.median_cost(), size, cli_unpaced_cost);
        print_cost("tonalit-cli, unpaced", cli_unpaced_cost, size, cli_unpaced_cost);
    } catch (const std::exception &error) {
        problems.push_back(error.what());
    }
    for (const auto &p : problems)
        std::printf("  FAILED: %s\n", p.c_str());
    return problems.empty() ? 0 : 1;
}
