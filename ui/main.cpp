// tonalit-panel: the control panel. Without arguments it starts exactly as the operator knows it; the
// options below only preset the port or run the panel against an embedded simulated device.

#include "panel_application.h"
#include "sim_device.h"
#include "tform1.h"

#include <QImage>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

const char usage[] = "Usage: tonalit-panel [--simulate] [--port NAME] [--screenshot FILE] [--help]\n"
                     "  --simulate         run a simulated device on a pseudo-terminal and preset its port\n"
                     "  --port NAME        preset the port text of the top bar\n"
                     "  --screenshot FILE  connect, poll once, save the window's picture into FILE and quit\n"
                     "  --help             this text\n";

struct Options {
    bool simulate = false;
    std::optional<QString> port;
    std::optional<QString> screenshot;
};

Options parse_options(const QStringList &arguments) {
    Options options;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        const bool has_value = i + 1 < arguments.size();
        if (argument == QLatin1String("--simulate"))
            options.simulate = true;
        else if (argument == QLatin1String("--port") && has_value)
            options.port = arguments[++i];
        else if (argument == QLatin1String("--screenshot") && has_value)
            options.screenshot = arguments[++i];
        else
            std::fprintf(stderr, "tonalit-panel: ignoring \"%s\"\n%s", qUtf8Printable(argument), usage);
    }
    return options;
}

// The embedded device starts with values a device on the bench might show.
tonalit::sim::Options embedded_device_options() {
    tonalit::sim::Options options;
    options.volume = 12;
    options.temperature = 25;
    return options;
}

void take_screenshot(TForm1 &window, const QString &file) {
    // The device thread connects and polls; the window shows the results as they come.
    constexpr int step_ms = 5000;
    window.Button1Click();
    window.wait_for_device(step_ms);
    window.Timer1Timer();
    window.wait_for_device(step_ms);
    if (!window.grab().toImage().save(file))
        std::fprintf(stderr, "tonalit-panel: cannot write %s\n", qUtf8Printable(file));
    QCoreApplication::quit();
}

} // namespace

int main(int argc, char *argv[]) {
    // Answered before the application starts, so that it needs no display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
    }
    // Sets the title and loads Qt's Russian texts as it is created.
    PanelApplication app(argc, argv);
    // Lets the desktop match the window with its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tonalit-panel"));
    try {
        const Options options = parse_options(QCoreApplication::arguments());
        std::unique_ptr<tonalit::sim::Device> device;
        if (options.simulate)
            device = std::make_unique<tonalit::sim::Device>(embedded_device_options());

        // The main window creates the hidden progress dialog Form2 after itself.
        TForm1 Form1;
        if (device)
            Form1.set_port_text(QString::fromStdString(device->port()));
        else if (options.port)
            Form1.set_port_text(*options.port);
        Form1.show();
        if (options.screenshot)
            QTimer::singleShot(0, &Form1, [&Form1, file = *options.screenshot] { take_screenshot(Form1, file); });
        app.exec();
    } catch (const std::exception &error) {
        app.show_exception(QString::fromUtf8(error.what()));
    } catch (...) {
        app.show_exception(QString());
    }
    return 0;
}
