#pragma once
// A stable port name as the system keeps one in /dev/serial/by-id, which a test cannot write: a symbolic
// link of a given length to a port, in a folder of its own under /tmp, removed with the object.

#include <cstdio>
#include <stdexcept>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace tonalit::test {

class PortLinkFolder {
public:
    explicit PortLinkFolder(const std::string &target, std::size_t length = 60) {
        char name[] = "/tmp/by-id-XXXXXX";
        if (::mkdtemp(name) == nullptr)
            throw std::runtime_error("no temporary folder");
        folder_ = name;
        const std::string head = folder_ + "/usb-Example_RS485_Adapter_";
        const std::string tail = "-if00-port0";
        if (head.size() + tail.size() > length)
            throw std::runtime_error("a link name that short does not fit");
        path_ = head + std::string(length - head.size() - tail.size(), 'A') + tail;
        if (::symlink(target.c_str(), path_.c_str()) != 0)
            throw std::runtime_error("no link " + path_);
    }
    ~PortLinkFolder() {
        std::remove(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    PortLinkFolder(const PortLinkFolder &) = delete;
    PortLinkFolder &operator=(const PortLinkFolder &) = delete;

    const std::string &folder() const { return folder_; }
    const std::string &path() const { return path_; }

private:
    std::string folder_, path_;
};

} // namespace tonalit::test
