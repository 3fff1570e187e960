// The panel's window with its exchange log written to a file, uploading into the simulated device at the
// wire speed of 115200 bit/s, for log_crash_test to kill. The device writes each request it receives to a
// file of its own as it comes, so both files outlive the kill.
//   log_crash_helper FOLDER DEVICE_LOG FILE_TO_UPLOAD
// Prints "uploading" once the upload has been posted, then runs until killed.

#include "exchange_log_page.h"
#include "panel_application.h"
#include "sim_device.h"
#include "tform1.h"

#include <QTreeWidget>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 4)
        return 2;
    PanelApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString upload = QString::fromLocal8Bit(argv[3]);
    const int device_log = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    tonalit::sim::Options options = tonalit::sim::device_start_options();
    options.line_speed = 115200;
    options.on_request = [device_log](const tonalit::sim::Request &request) {
        const std::string line = request.text() + '\n';
        if (::write(device_log, line.data(), line.size()) < 0)
            std::perror("device log");
    };
    tonalit::sim::Device device(options);

    TForm1 form;
    form.set_message_presenter([](QMessageBox::Icon, const QString &, const QString &text) {
        std::fprintf(stderr, "box: %s\n", text.toLocal8Bit().constData());
    });
    form.show();
    form.set_port_text(QString::fromStdString(device.port()));
    form.exchange_log_page()->set_folder_chooser([folder] { return folder; });
    form.exchange_log_page()->set_file_logging(true);
    form.Button1Click();
    form.wait_for_device();
    form.Button6Click();
    form.wait_for_device();
    auto *slots_view = form.findChild<QTreeWidget *>(QStringLiteral("lv"));
    slots_view->setCurrentItem(slots_view->topLevelItem(1));
    form.set_file_chooser([upload] { return upload; });
    form.Button5Click();
    std::printf("uploading\n");
    std::fflush(stdout);
    return app.exec();
}
