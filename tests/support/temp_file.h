#pragma once
// The tests' and the benchmarks' temporary files: reproducible pseudo-random bytes in a temporary file, and a
// temporary folder, each going with its object.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace tonalit::bench {

// The same seed gives the same bytes.
inline std::vector<std::uint8_t> random_bytes(int size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::mt19937 random(seed);
    for (auto &b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

class TempFile {
public:
    explicit TempFile(const std::vector<std::uint8_t> &bytes) {
        char name[] = "/tmp/tonalit-bench-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            throw std::runtime_error("cannot create a temporary file");
        path_ = name;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                ::close(fd);
                ::unlink(name);
                throw std::runtime_error("cannot write " + path_);
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A temporary folder that goes with its contents.
class TempFolder {
public:
    TempFolder() {
        char name[] = "/tmp/tonalit-test-XXXXXX";
        if (::mkdtemp(name) == nullptr)
            throw std::runtime_error("no temporary directory");
        path_ = name;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // Writes the bytes into the file of that name in the folder; returns its path.
    std::string file(const std::string &name, const std::vector<std::uint8_t> &bytes) const {
        const auto file_path = path_ / name;
        std::ofstream(file_path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return file_path.string();
    }

private:
    std::filesystem::path path_;
};

} // namespace tonalit::bench
