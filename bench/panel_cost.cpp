// panel_cost: what the window program itself costs the machine. It drives the real main window as the
// operator would, against a tonalit-sim process paced at 115200 bit/s (so the device's work is not the
// panel's): connect, stay connected and idle while the status poll runs once a second, refresh the slot
// list, upload a file. It prints the program's CPU time over the idle period and its peak resident memory.

#include "device_process.h"
#include "number_text.h"
#include "panel_application.h"
#include "temp_file.h"
#include "tform1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char usage[] = "Usage: panel_cost [--idle SECONDS] [--size BYTES]\n"
                     "  --idle SECONDS  how long to stay connected and idle (default 30)\n"
                     "  --size BYTES    the size of the uploaded file (default 65536)\n";

constexpr int paced_speed = 115200;
constexpr int device_address = 50;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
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

} // namespace

int main(int argc, char **argv) {
    int idle_seconds = 30;
    int size = 65536;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        try {
            if (option == "--idle" && i + 1 < argc)
                idle_seconds = tonalit::parse_int(argv[++i]);
            else if (option == "--size" && i + 1 < argc)
                size = tonalit::parse_int(argv[++i]);
            else
                throw std::invalid_argument(option);
        } catch (const std::exception &) {
            std::cerr << "panel_cost: bad option " << option << "\n" << usage;
            return 2;
        }
    }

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
        Form1.wait_for_device(10 * 60 * 1000);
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
    } catch (const std::exception &error) {
        problems.push_back(error.what());
    }
    for (const auto &p : problems)
        std::printf("  FAILED: %s\n", p.c_str());
    return problems.empty() ? 0 : 1;
}
