#include "device_process.h"

#include <chrono>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tonalit::bench {

DeviceProcess::DeviceProcess(const std::string &program, const std::vector<std::string> &options) {
    char name[] = "/tmp/tonalit-bench-sim-XXXXXX";
    const int out = ::mkstemp(name);
    if (out < 0)
        throw std::runtime_error("cannot create a temporary file");
    output_path_ = name;
    in_ = ::open(name, O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &option : options)
        argv.push_back(const_cast<char *>(option.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    if (spawned != 0 || in_ < 0)
        throw std::runtime_error("cannot start " + program);
    // The device prints its port as soon as it has one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> lines;
    while ((lines = take_requests()).empty() && std::chrono::steady_clock::now() < deadline)
        ::usleep(10000);
    if (lines.empty())
        throw std::runtime_error(program + " printed no port");
    port_ = lines.front();
}

DeviceProcess::~DeviceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0)
        ::close(in_);
    ::unlink(output_path_.c_str());
}

std::vector<std::string> DeviceProcess::take_requests() {
    std::vector<std::string> lines;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(in_, buffer, sizeof buffer)) > 0)
        pending_.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
        lines.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
    }
    return lines;
}

} // namespace tonalit::bench
