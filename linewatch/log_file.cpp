#include "log_file.h"

#include "control_texts.h"
#include "file_open.h"
#include "local_time.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>

namespace tonalit {

namespace {

std::string formatted(std::chrono::system_clock::time_point at, const char *format) {
    const std::tm parts = local_time(at);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

// The operator's words for why a file could not be written.
std::string file_error_text(int error) {
    switch (error) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return control_texts::no_space;
    case EACCES:
    case EPERM:
        return control_texts::no_write_right;
    case EROFS:
        return control_texts::read_only_disk;
    case ENOENT:
    case ENOTDIR:
        return control_texts::no_such_folder;
    case EISDIR:
        return control_texts::is_a_folder;
    case ENXIO:
        return control_texts::pipe_no_reader;
    default:
        return std::strerror(error);
    }
}

} // namespace

std::string log_header_line(const LogHeader &header, std::chrono::system_clock::time_point at) {
    std::string line = control_texts::log_title + formatted(at, "%Y-%m-%d %H:%M:%S");
    if (!header.port.empty())
        line += control_texts::log_port + header.port;
    if (!header.speed_text.empty())
        line += " · " + header.speed_text + control_texts::bits_per_second;
    return line + " · " + header.program;
}

std::string wall_clock_text(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    const std::tm parts = local_time(at);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms < 0 ? ms + 1000 : ms));
    return text;
}

LogPartName log_part_in_folder(const std::string &folder, const std::string &stamp, const std::string &separators) {
    const bool ends_in_separator = !folder.empty() && separators.find(folder.back()) != std::string::npos;
    return {folder + (ends_in_separator ? "" : separators.substr(0, 1)) + "tonalit-log-" + stamp, ".txt"};
}

LogPartName log_part_after(const std::string &path, const std::string &stamp, const std::string &separators) {
    const std::size_t slash = path.find_last_of(separators);
    const std::size_t dot = path.rfind('.');
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    if (!has_extension)
        return {path + "-" + stamp, ""};
    return {path.substr(0, dot) + "-" + stamp, path.substr(dot)};
}

LogFile::~LogFile() { stop(); }

std::string LogFile::start_in_folder(const std::string &folder, const LogHeader &header) {
    stop();
    folder_ = folder;
    fixed_path_.clear();
    header_ = header;
    return open_part(next_part_path());
}

std::string LogFile::start_at(const std::string &path, const LogHeader &header) {
    stop();
    folder_.clear();
    fixed_path_ = path;
    header_ = header;
    return open_part(path);
}

// A folder's file, or a named file's later part, is named for the time it begins; a second one begun within
// the same second gets a number.
std::string LogFile::next_part_path() const {
    const std::string stamp = formatted(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M-%S");
    const auto [stem, extension] =
        folder_.empty() ? log_part_after(fixed_path_, stamp) : log_part_in_folder(folder_, stamp);
    std::string path = stem + extension;
    for (int n = 2; path_exists(path); ++n)
        path = stem + "-" + std::to_string(n) + extension;
    return path;
}

std::string LogFile::open_part(const std::string &path) {
    const int fd = open_for_appending(path);
    if (fd < 0) {
        error_ = control_texts::log_open_failed(path, file_error_text(errno));
        return error_;
    }
    struct stat info {};
    written_ = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    fd_ = fd;
    path_ = path;
    error_.clear();
    if (!write_all(log_header_line(header_, std::chrono::system_clock::now()) + '\n'))
        return error_;
    return {};
}

bool LogFile::write_all(const std::string &text) {
    const char *at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = control_texts::log_write_stopped(path_, file_error_text(n < 0 ? errno : ENOSPC));
            stop();
            return false;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

void LogFile::write_line(const std::string &line) {
    if (fd_ < 0)
        return;
    if (written_ + line.size() + 1 > part_limit && written_ > 0) {
        const std::string next = next_part_path();
        ::close(fd_);
        fd_ = -1;
        if (!open_part(next).empty())
            return;
    }
    write_all(line + '\n');
}

void LogFile::stop() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace tonalit
