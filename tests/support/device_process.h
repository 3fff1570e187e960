#pragma once
// The simulated device as a child process (tonalit-sim). Its first line of output is its pseudo-terminal,
// each later line one request it received; the output goes to a file, so that the device never waits for a
// reader.

#include <string>
#include <sys/types.h>
#include <vector>

namespace tonalit::bench {

class DeviceProcess {
public:
    // Starts the program with these options and waits (at most 5 s) for its port.
    DeviceProcess(const std::string &program, const std::vector<std::string> &options);
    ~DeviceProcess();
    DeviceProcess(const DeviceProcess &) = delete;
    DeviceProcess &operator=(const DeviceProcess &) = delete;

    const std::string &port() const { return port_; }

    // The whole lines printed since the last call.
    std::vector<std::string> take_requests();

private:
    std::string output_path_;
    pid_t pid_ = -1;
    int in_ = -1;
    std::string port_;
    std::string pending_;
};

} // namespace tonalit::bench
