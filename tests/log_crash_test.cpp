// The panel killed in the middle of an upload (SIGKILL, no chance to clean up) leaves a log file that holds
// the exchanges up to the kill: each one the device received, in order, but the one in flight and the few the
// file's writer had not yet been given. And the log's file opened on a pipe never waits for a reader.

#include "log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

std::vector<std::string> lines_of(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "50 10 20 ..." (the device's line) and "03:48:03.127  50  10  reg_data..." (the log's): the address and
// the function in hex.
std::string device_key(const std::string &line) { return line.substr(0, line.find(' ', line.find(' ') + 1)); }
std::string log_key(const std::string &line) {
    const std::size_t address = line.find("  ") + 2;
    const std::size_t function = line.find("  ", address) + 2;
    return line.substr(address, line.find("  ", address) - address) + " " + line.substr(function, 2);
}

TEST(LogCrash, AKilledPanelLeavesEveryExchangeInItsFile) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("log_crash_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "log");
    const std::string device_log = (folder / "device.txt").string();
    const std::string upload = (folder / "upload.bin").string();
    {
        std::ofstream file(upload, std::ios::binary);
        for (int i = 0; i < 64 * 1024; ++i)
            file.put(static_cast<char>(i * 7 + 1));
    }

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1); // the window needs no display
    int out_pipe[2];
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    const std::string program = LOG_CRASH_HELPER;
    const std::string log_folder = (folder / "log").string();
    std::vector<char *> argv{const_cast<char *>(program.c_str()), const_cast<char *>(log_folder.c_str()),
                             const_cast<char *>(device_log.c_str()), const_cast<char *>(upload.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);

    // Waits for "uploading", then for the upload to be well under way on the device's side.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd pfd{out_pipe[0], POLLIN, 0};
    while (out.find("uploading") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char buffer[256];
        if (::poll(&pfd, 1, 100) > 0) {
            const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(out_pipe[0]);
    ASSERT_NE(out.find("uploading"), std::string::npos);
    while (lines_of(device_log).size() < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::vector<std::string> received = lines_of(device_log);
    ASSERT_GE(received.size(), 200u);
    std::vector<std::filesystem::path> logs;
    for (const auto &entry : std::filesystem::directory_iterator(folder / "log"))
        logs.push_back(entry.path());
    ASSERT_EQ(logs.size(), 1u);
    std::vector<std::string> logged = lines_of(logs.front());
    ASSERT_FALSE(logged.empty());
    // The file began before the connect; the connect adds a first line of its own with the port and speed.
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[0].rfind("Журнал обмена · ", 0), 0u) << logged[0];
    EXPECT_NE(logged[1].find(" · 115200 бит/с · tonalit-panel "), std::string::npos) << logged[1];
    logged.erase(logged.begin(), logged.begin() + 2);
    // Every line is whole and none is missing before the end; at the end, the request in flight at the kill and
    // the lines the device thread had handed to the file's writer and the writer had not yet written (it wakes
    // within microseconds; a handful at most on a loaded machine).
    constexpr std::size_t writer_lag = 16;
    ASSERT_GE(logged.size() + 1 + writer_lag, received.size());
    ASSERT_LE(logged.size(), received.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
        ASSERT_NE(logged[i].find(" мс\t"), std::string::npos) << logged[i];
        ASSERT_EQ(log_key(logged[i]), device_key(received[i])) << i << ": " << logged[i] << " / " << received[i];
    }
    std::filesystem::remove_all(folder);
}

// A pipe with no reader is refused at once with its reason; with a reader it is written as a file is.
TEST(LogFileOpen, APipeNeverHoldsTheOpen) {
    const std::filesystem::path fifo =
        std::filesystem::temp_directory_path() / ("log_crash_test_fifo_" + std::to_string(::getpid()));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = [&fifo](tonalit::LogFile &file) {
        // An open that waits for a reader would hold this thread for good: it is left behind, and the test fails.
        auto started = std::make_shared<std::promise<std::string>>();
        std::future<std::string> refusal = started->get_future();
        std::thread([started, &file, path = fifo.string()] {
            started->set_value(file.start_at(path, {"tonalit-panel 1.0", "COM2", "115200"}));
        }).detach();
        return refusal.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? refusal.get()
                                                                                      : std::string("held");
    };
    static tonalit::LogFile without_reader; // outlives a thread that could be left holding it
    EXPECT_EQ(start(without_reader),
              "Не удалось писать журнал в файл " + fifo.string() + ": у канала нет читающей программы.");
    EXPECT_FALSE(without_reader.active());

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    static tonalit::LogFile with_reader;
    EXPECT_EQ(start(with_reader), "");
    with_reader.write_line("first line");
    with_reader.stop();
    std::string got(4096, '\0');
    const ssize_t n = ::read(reader, got.data(), got.size());
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got.rfind("Журнал обмена · ", 0), 0u) << got;
    EXPECT_NE(got.find("\nfirst line\n"), std::string::npos) << got;
    ::close(reader);
    std::filesystem::remove(fifo);
}

} // namespace
