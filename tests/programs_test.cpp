// The two programs as a user starts them: tonalit-panel's options, exit codes, the line it prints without
// a display and its --screenshot; tonalit-sim's starting values and their options, read over the
// pseudo-terminal it prints.

#include "sim_device.h"
#include "window_texts.h"

#include <gtest/gtest.h>

#include <modbus.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Catches a program that does not end; no run here takes more than a few seconds.
constexpr auto hang_bound = std::chrono::seconds(30);

struct Finished {
    int code = -1; // the exit code; -1 when it did not end by itself
    std::string out, err;
};

// The environment of the test without any display, plus the given variables.
std::vector<std::string> environment_without_display(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "QT_QPA_PLATFORM" && name != "XDG_SESSION_TYPE")
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// A started program with pipes on its standard output and error.
class Process {
public:
    Process(const std::string &path, const std::vector<std::string> &arguments, const std::vector<std::string> &env) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (const std::string &entry : env)
            envp.push_back(const_cast<char *>(entry.c_str()));
        envp.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0)
            throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawned));
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // The first line of the standard output, without its newline; empty when none came in time.
    std::string first_line() {
        const auto end = std::chrono::steady_clock::now() + hang_bound;
        while (out_text_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            if (!read_some(out_, out_text_, 100))
                break;
        }
        return out_text_.substr(0, out_text_.find('\n'));
    }

    void terminate() const { kill(pid_, SIGTERM); }

    // Reads both streams to their end and waits for the exit.
    Finished finish() {
        const auto end = std::chrono::steady_clock::now() + hang_bound;
        bool out_open = true, err_open = true;
        while ((out_open || err_open) && std::chrono::steady_clock::now() < end) {
            if (out_open)
                out_open = read_some(out_, out_text_, 20);
            if (err_open)
                err_open = read_some(err_, err_text_, 20);
        }
        Finished finished{-1, out_text_, err_text_};
        int status = 0;
        if (!out_open && !err_open && waitpid(pid_, &status, 0) == pid_) {
            pid_ = -1;
            finished.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return finished;
    }

private:
    // False at the end of the stream.
    static bool read_some(int fd, std::string &into, int wait_ms) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, wait_ms) <= 0)
            return true;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

Finished run(const std::string &path, const std::vector<std::string> &arguments,
             const std::vector<std::string> &env = {}) {
    Process process(path, arguments, environment_without_display(env));
    return process.finish();
}

int count_lines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Width and height from a PNG file's header; 0 and 0 when it is not a PNG.
std::array<std::uint32_t, 2> png_size(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<unsigned char> head(24);
    file.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!file || std::memcmp(head.data(), signature, sizeof signature) != 0)
        return {0, 0};
    const auto word = [&](int at) {
        return std::uint32_t(head[at]) << 24 | std::uint32_t(head[at + 1]) << 16 | std::uint32_t(head[at + 2]) << 8 |
               head[at + 3];
    };
    return {word(16), word(20)};
}

const std::string usage_start = "Использование: tonalit-panel";

// --- tonalit-panel: options and exit codes ---------------------------------------------------------

// The Windows help names a COM port and the simulated device's TCP where the Linux one names a device path
// and the pseudo-terminal; the rest is the same text.
TEST(PanelHelp, TheWindowsHelpNamesWhatWindowsHas) {
    const std::string posix = window_texts::usage(window_texts::usage_port_lines_posix);
    const std::string windows = window_texts::usage(window_texts::usage_port_lines_windows);
    EXPECT_EQ(windows.find("/dev/"), std::string::npos) << windows;
    EXPECT_EQ(windows.find("псевдотерминал"), std::string::npos) << windows;
    EXPECT_NE(windows.find("например COM3\n"), std::string::npos) << windows;
    EXPECT_NE(windows.find("по TCP\n                     на 127.0.0.1"), std::string::npos) << windows;
    EXPECT_EQ(windows.rfind(window_texts::usage_head, 0), 0u);
    EXPECT_EQ(windows.substr(windows.size() - std::strlen(window_texts::usage_tail)), window_texts::usage_tail);
    EXPECT_EQ(run(TONALIT_PANEL_PATH, {"--help"}).out, posix);
}

struct OptionCase {
    const char *name;
    std::vector<std::string> arguments;
    int code;
    const char *out_has; // nullptr: stdout stays empty
    const char *err_has; // nullptr: stderr stays empty
};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

class PanelOptions : public ::testing::TestWithParam<OptionCase> {};

// Run without a display: a usage error that reached the window would end in the no-display line and 1.
TEST_P(PanelOptions, AnsweredBeforeAnyWindow) {
    const OptionCase &c = GetParam();
    const Finished finished = run(TONALIT_PANEL_PATH, c.arguments);
    EXPECT_EQ(finished.code, c.code) << finished.err;
    if (c.out_has != nullptr)
        EXPECT_NE(finished.out.find(c.out_has), std::string::npos) << finished.out;
    else
        EXPECT_EQ(finished.out, "");
    if (c.err_has != nullptr) {
        EXPECT_NE(finished.err.find(c.err_has), std::string::npos) << finished.err;
        EXPECT_NE(finished.err.find(usage_start), std::string::npos) << finished.err;
    } else {
        EXPECT_EQ(finished.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanelOptions,
    ::testing::Values(OptionCase{"help", {"--help"}, 0, "Использование: tonalit-panel", nullptr},
                      OptionCase{"short_help", {"-h"}, 0, "Использование: tonalit-panel", nullptr},
                      OptionCase{"help_among_others", {"--simulate", "--help"}, 0, "--screenshot ФАЙЛ", nullptr},
                      OptionCase{"version", {"--version"}, 0, "tonalit-panel " TONALIT_VERSION "\n", nullptr},
                      OptionCase{"unknown_option", {"--speed", "9600"}, 2, nullptr, "неизвестный параметр «--speed»"},
                      OptionCase{"port_alone", {"--port"}, 2, nullptr, "--port: нужно значение"},
                      OptionCase{"port_then_option", {"--port", "--simulate"}, 2, nullptr, "--port: нужно значение"},
                      OptionCase{"screenshot_alone", {"--screenshot"}, 2, nullptr, "--screenshot: нужно значение"},
                      OptionCase{"stray_word", {"--simulate", "COM3"}, 2, nullptr, "лишний аргумент «COM3»"},
                      OptionCase{"simulate_and_port",
                                 {"--port", "/dev/ttyUSB0", "--simulate"},
                                 2,
                                 nullptr,
                                 "--simulate и --port вместе не задаются"},
                      OptionCase{"qt_option_without_value", {"-platform"}, 2, nullptr, "-platform: нужно значение"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PanelStart, WithoutDisplayOneLineSaysSo) {
    const Finished finished = run(TONALIT_PANEL_PATH, {"--simulate"});
    EXPECT_EQ(finished.code, 1);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(count_lines(finished.err), 1) << finished.err;
    for (const char *words : {"DISPLAY", "WAYLAND_DISPLAY", "xvfb-run -a"})
        EXPECT_NE(finished.err.find(words), std::string::npos) << finished.err;
    EXPECT_EQ(finished.err.find("Reinstalling"), std::string::npos) << finished.err;
}

TEST(PanelStart, DisplayThatDoesNotOpenNamed) {
    const Finished finished = run(TONALIT_PANEL_PATH, {}, {"DISPLAY=:65000"});
    EXPECT_EQ(finished.code, 1);
    EXPECT_EQ(count_lines(finished.err), 1) << finished.err;
    EXPECT_NE(finished.err.find("DISPLAY=:65000"), std::string::npos) << finished.err;
    EXPECT_NE(finished.err.find("xvfb-run -a"), std::string::npos) << finished.err;
}

// --- tonalit-panel --screenshot -----------------------------------------------------------------

class PanelScreenshot : public ::testing::Test {
protected:
    void SetUp() override {
        char folder_template[] = "/tmp/programs_test.XXXXXX";
        ASSERT_NE(mkdtemp(folder_template), nullptr);
        folder = folder_template;
        picture = folder + "/shot.png";
    }
    void TearDown() override {
        std::remove(picture.c_str());
        ::rmdir(folder.c_str());
    }
    Finished shoot(std::vector<std::string> arguments, const std::string &file) {
        arguments.insert(arguments.end(), {"--screenshot", file});
        return run(TONALIT_PANEL_PATH, arguments, {"QT_QPA_PLATFORM=offscreen"});
    }
    std::string folder, picture;
};

TEST_F(PanelScreenshot, SavedOnceTheSimulatedDeviceIsPolled) {
    const Finished finished = shoot({"--simulate"}, picture);
    EXPECT_EQ(finished.code, 0) << finished.err;
    const auto size = png_size(picture);
    EXPECT_GE(size[0], 700u);
    EXPECT_GE(size[1], 400u);
}

// The connect's error box is up, in its own event loop: the picture is saved all the same, and the run ends.
TEST_F(PanelScreenshot, SavedWhileTheConnectBoxIsUp) {
    const Finished finished = shoot({"--port", "/dev/tonalit-no-such-port"}, picture);
    EXPECT_EQ(finished.code, 0) << finished.err;
    EXPECT_GE(png_size(picture)[0], 700u);
}

// Nothing answers and no box comes up: the picture is saved at the deadline, and the run ends by itself.
TEST_F(PanelScreenshot, SavedAtTheDeadlineWhenTheDeviceIsSilent) {
    tonalit::sim::Options options;
    options.fault = tonalit::sim::Fault::silent;
    tonalit::sim::Device silent(options);
    const Finished finished = shoot({"--port", silent.port()}, picture);
    EXPECT_EQ(finished.code, 0) << finished.err;
    EXPECT_GE(png_size(picture)[0], 700u);
}

// Qt's own option reaches Qt: with no display and no QT_QPA_PLATFORM, the offscreen platform it names runs.
TEST_F(PanelScreenshot, QtPlatformOptionPassedOn) {
    const Finished finished =
        run(TONALIT_PANEL_PATH, {"-platform", "offscreen", "--simulate", "--screenshot", picture});
    EXPECT_EQ(finished.code, 0) << finished.err;
    EXPECT_GE(png_size(picture)[0], 700u);
}

// Started without a session's XDG_RUNTIME_DIR (as root at a console, over ssh, from cron), the panel gives Qt
// the folder Qt would take, TMPDIR/runtime-USER, as Qt wants it (the user's, 0700): Qt has nothing to warn about,
// whether the folder is missing or there with other permissions.
TEST_F(PanelScreenshot, QuietWithoutARuntimeFolder) {
    const passwd *user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    const std::string runtime = folder + "/runtime-" + user->pw_name;
    for (const bool there_open : {false, true}) {
        SCOPED_TRACE(there_open ? "there with 0755" : "missing");
        if (there_open) {
            ASSERT_EQ(::mkdir(runtime.c_str(), 0755), 0);
        }
        std::vector<std::string> env = environment_without_display({"QT_QPA_PLATFORM=offscreen", "TMPDIR=" + folder});
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [](const std::string &entry) { return entry.rfind("XDG_RUNTIME_DIR=", 0) == 0; }),
                  env.end());
        Process process(TONALIT_PANEL_PATH, {"--simulate", "--screenshot", picture}, env);
        const Finished finished = process.finish();
        EXPECT_EQ(finished.code, 0) << finished.err;
        EXPECT_EQ(finished.err.find("XDG_RUNTIME_DIR"), std::string::npos) << finished.err;
        struct stat made {};
        ASSERT_EQ(::lstat(runtime.c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_mode & 07777, 0700u);
        std::filesystem::remove_all(runtime);
    }
}

TEST_F(PanelScreenshot, UnwritableFileEndsWithOne) {
    const Finished finished = shoot({"--simulate"}, folder + "/no-such-folder/shot.png");
    EXPECT_EQ(finished.code, 1);
    EXPECT_NE(finished.err.find("cannot write the picture"), std::string::npos) << finished.err;
}

// --- tonalit-sim ------------------------------------------------------------------------------

struct ModbusDeleter {
    void operator()(modbus_t *context) const {
        modbus_close(context);
        modbus_free(context);
    }
};

// Registers 4 to 9 of a tonalit-sim started with the given options, read over the path it prints.
std::vector<std::uint16_t> sim_registers_4_to_9(const std::vector<std::string> &arguments) {
    Process sim(TONALIT_SIM_PATH, arguments, environment_without_display({}));
    const std::string port = sim.first_line();
    if (port.empty())
        return {};
    std::unique_ptr<modbus_t, ModbusDeleter> context(modbus_new_rtu(port.c_str(), 115200, 'N', 8, 1));
    std::vector<std::uint16_t> values(6);
    if (!context || modbus_connect(context.get()) != 0 || modbus_set_slave(context.get(), 50) != 0 ||
        modbus_read_registers(context.get(), 4, 6, values.data()) != 6)
        values.clear();
    context.reset();
    sim.terminate();
    const Finished finished = sim.finish();
    EXPECT_EQ(finished.code, 0) << finished.err;
    return values;
}

TEST(Sim, StartsFromTheEmbeddedDevicesValues) {
    // master, remote, volume, unused, temperature, state
    EXPECT_EQ(sim_registers_4_to_9({}), (std::vector<std::uint16_t>{0, 0, 12, 0, 25, 0}));
}

TEST(Sim, StartingValuesFromOptions) {
    EXPECT_EQ(sim_registers_4_to_9({"--volume", "3", "--temp", "65535", "--state", "2", "--master", "1", "--bus",
                                    "12,50@30", "--latency", "5"}),
              (std::vector<std::uint16_t>{1, 0, 3, 0, 65535, 2}));
}

TEST(Sim, RefusedValues) {
    struct Refused {
        std::vector<std::string> arguments;
        const char *message;
    };
    const Refused cases[] = {
        {{"--volume", "65536"}, "--volume: 65536 is outside 0..65535"},
        {{"--temp", "-1"}, "--temp: -1 is outside 0..65535"},
        {{"--state", "hot"}, "--state: \"hot\" is not a number"},
        {{"--master"}, "--master needs a value"},
        {{"--colour", "red"}, "unknown option \"--colour\""},
        {{"--bus", "12,50@slow"}, "--bus 50@slow: \"slow\" is not a number"},
        {{"--bus", "50,200"}, "--bus: 200 is the service address"},
        {{"--latency", "-1"}, "--latency: -1 is outside 0..60000"},
        {{"--rtu-tcp", "65536"}, "--rtu-tcp: 65536 is outside 0..65535"},
        {{"--rtu-tcp", "0", "--rtu-tcp-split", "0"}, "--rtu-tcp-split: 0 is outside 1..1000"},
        {{"--rtu-tcp-split", "20"}, "--rtu-tcp-split needs --rtu-tcp PORT"},
        {{"--tcp", "0", "--rtu-tcp", "0"}, "--tcp and --rtu-tcp: the device serves one of them"},
    };
    for (const Refused &c : cases) {
        const Finished finished = run(TONALIT_SIM_PATH, c.arguments);
        EXPECT_EQ(finished.code, 2) << c.message;
        EXPECT_NE(finished.err.find(c.message), std::string::npos) << finished.err;
        EXPECT_EQ(finished.out, "") << c.message;
    }
}

} // namespace
