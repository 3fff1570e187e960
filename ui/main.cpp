// tonalit-panel: the control panel. Without arguments it starts exactly as the operator knows it; the
// options below only preset the port, run the panel against an embedded simulated device, or save a
// picture of the window. A usage error exits with 2 before anything is shown, and a missing display is
// told in one line.

#include "embedded_device.h"
#include "panel_application.h"
#include "platform_setup.h"
#include "program_arguments.h"
#include "screenshot.h"
#include "tform1.h"
#include "window_texts.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using window_texts::usage;

constexpr int usage_exit = 2;
constexpr int no_display_exit = 1;
// The picture is saved at the latest here; the run as a whole ends by screenshot_limit whatever happens.
constexpr std::chrono::milliseconds screenshot_deadline{8000};
constexpr std::chrono::milliseconds screenshot_limit{10000};

struct Options {
    bool simulate = false;
    std::optional<std::string> port;
    std::optional<std::string> screenshot;
};

struct UsageError {
    std::string text;
};

// Options of Qt itself, each with a value, that QApplication takes out of the arguments; with one dash or two.
bool is_qt_option(const std::string &argument) {
    static const char *const names[] = {"platform", "display", "style"};
    const std::size_t dashes = argument.rfind("--", 0) == 0 ? 2 : argument.rfind("-", 0) == 0 ? 1 : 0;
    for (const char *name : names) {
        if (dashes > 0 && argument.compare(dashes, std::string::npos, name) == 0)
            return true;
    }
    return false;
}

// The arguments after the program's name, in UTF-8.
Options parse_options(const std::vector<std::string> &arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        // A value that looks like an option is the next option, not the value.
        const auto value = [&]() -> std::string {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty() || arguments[i + 1][0] == '-')
                throw UsageError{argument + window_texts::needs_value};
            return arguments[++i];
        };
        if (argument == "--simulate")
            options.simulate = true;
        else if (argument == "--port")
            options.port = value();
        else if (argument == "--screenshot")
            options.screenshot = value();
        else if (is_qt_option(argument))
            value();
        else if (argument.rfind("-", 0) == 0)
            throw UsageError{window_texts::unknown_option(argument)};
        else
            throw UsageError{window_texts::extra_argument(argument)};
    }
    if (options.simulate && options.port)
        throw UsageError{window_texts::simulate_and_port};
    return options;
}

// Messages that Qt gives while it opens the display are held back: when no display opens, one line
// saying so replaces them and Qt's abort; otherwise they are passed on as they came.
struct HeldMessage {
    QtMsgType type;
    std::string category, file, function;
    int line;
    QString text;
};
std::vector<HeldMessage> held_messages;

const char *environment(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool held_message_mentions(const char *words) {
    for (const HeldMessage &message : held_messages) {
        if (message.text.contains(QLatin1String(words)))
            return true;
    }
    return false;
}

[[noreturn]] void report_no_display(const QString &qt_text) {
    const char *platform = environment("QT_QPA_PLATFORM");
    const char *display = environment("DISPLAY");
    const char *wayland = environment("WAYLAND_DISPLAY");
    const bool window_system =
        platform == nullptr || std::strncmp(platform, "xcb", 3) == 0 || std::strncmp(platform, "wayland", 7) == 0;
    const bool no_display = (display == nullptr && wayland == nullptr) || held_message_mentions("connect to display") ||
                            held_message_mentions("wl_display");
    if (!window_system || !no_display) {
        // The platform itself failed to start: Qt's reason, without its advice to reinstall.
        QString reason = qt_text.section(QLatin1Char('\n'), 0, 0);
        for (const HeldMessage &message : held_messages) {
            if (message.category == "qt.qpa.plugin") {
                reason = message.text;
                break;
            }
        }
        std::fprintf(stderr, "tonalit-panel: %s\n", qUtf8Printable(reason));
        std::_Exit(no_display_exit);
    }
    const std::string where = display == nullptr && wayland == nullptr
                                  ? std::string("no display: DISPLAY and WAYLAND_DISPLAY are unset")
                                  : std::string("cannot open the display (DISPLAY=") +
                                        (display != nullptr ? display : "") +
                                        ", WAYLAND_DISPLAY=" + (wayland != nullptr ? wayland : "") + ")";
    std::fprintf(stderr,
                 "tonalit-panel: %s; start it in a desktop session, or without one under xvfb-run -a, e.g. "
                 "xvfb-run -a tonalit-panel --simulate --screenshot shot.png\n",
                 where.c_str());
    std::_Exit(no_display_exit);
}

void hold_startup_message(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type == QtFatalMsg)
        report_no_display(text);
    held_messages.push_back({type, context.category != nullptr ? context.category : "",
                             context.file != nullptr ? context.file : "",
                             context.function != nullptr ? context.function : "", context.line, text});
}

void release_startup_messages() {
    qInstallMessageHandler(nullptr);
    for (const HeldMessage &message : held_messages) {
        const QMessageLogContext context(message.file.c_str(), message.line, message.function.c_str(),
                                         message.category.c_str());
        qt_message_output(message.type, context, message.text);
    }
    held_messages.clear();
}

} // namespace

int main(int argc, char *argv[]) {
    const std::vector<std::string> arguments = tonalit::utf8_arguments(argc, argv);
    // Answered before the application starts, so that they need no display.
    for (const std::string &argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            tell_user(usage(), TextStream::out);
            return 0;
        }
        if (argument == "--version") {
            tell_user(std::string("tonalit-panel ") + TONALIT_VERSION + "\n", TextStream::out);
            return 0;
        }
    }
    Options options;
    try {
        options = parse_options(arguments);
    } catch (const UsageError &error) {
        tell_user("tonalit-panel: " + error.text + "\n" + usage(), TextStream::err);
        return usage_exit;
    }
    if (options.screenshot)
        end_screenshot_run_by(screenshot_limit);

    qInstallMessageHandler(hold_startup_message);
    // Sets the title, the window icon and loads Qt's Russian texts as it is created.
    PanelApplication app(argc, argv);
    release_startup_messages();
    // Lets the desktop match the window with its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tonalit-panel"));
    int code = 0;
    try {
        // Made before the window, so that it goes after the window has closed its connection.
        std::unique_ptr<tonalit::sim::EmbeddedDevice> device;
        if (options.simulate)
            device = std::make_unique<tonalit::sim::EmbeddedDevice>();

        // The main window creates the hidden progress dialog Form2 after itself.
        TForm1 Form1;
        if (device)
            Form1.set_port_text(QString::fromStdString(device->port()));
        else if (options.port)
            Form1.set_port_text(QString::fromStdString(*options.port));
        Form1.show();
        if (options.screenshot)
            take_screenshot(Form1, QString::fromStdString(*options.screenshot), screenshot_deadline);
        code = app.exec();
    } catch (const std::exception &error) {
        app.show_exception(QString::fromUtf8(error.what()));
    } catch (...) {
        app.show_exception(QString());
    }
    // Only a picture that could not be saved ends with another code than 0.
    return options.screenshot ? code : 0;
}
