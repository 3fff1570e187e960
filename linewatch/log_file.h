#pragma once
// The exchange log written to a file as it is made: each line goes out in one write of its own, so a crash
// or a killed program keeps every line up to its end. Past part_limit bytes a new file begins, named for
// the time it began; every file starts with a line that says when, on which port, at which speed and by
// which program.

#include <chrono>
#include <cstdint>
#include <string>

namespace tonalit {

struct LogHeader {
    std::string program; // "tonalit-panel 1.0"
    std::string port;
    std::string speed_text; // as typed; empty when not connected
};

// "Журнал обмена · 2026-12-21 03:48:03 · порт /dev/ttyUSB0 · 115200 бит/с · tonalit-panel 1.0"
std::string log_header_line(const LogHeader &header, std::chrono::system_clock::time_point at);
// "03:48:03.127", local time.
std::string wall_clock_text(std::chrono::system_clock::time_point at);

// The characters that end a folder's name in a path: '/', and '\\' too on Windows.
#ifdef _WIN32
inline constexpr const char *path_separators = "\\/";
#else
inline constexpr const char *path_separators = "/";
#endif

// The name of a log's part begun at the stamp, as its stem and extension (a number may go between them): in
// a folder "FOLDER/tonalit-log-STAMP" and ".txt"; after a named file "NAME-STAMP" and the extension of the
// file's own name, so a dot in a folder's name is never taken for one.
struct LogPartName {
    std::string stem, extension;
};
LogPartName log_part_in_folder(const std::string &folder, const std::string &stamp,
                               const std::string &separators = path_separators);
LogPartName log_part_after(const std::string &path, const std::string &stamp,
                           const std::string &separators = path_separators);

class LogFile {
public:
    static constexpr std::uint64_t part_limit = 10 * 1024 * 1024;

    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // A new file in the folder, "tonalit-log-2026-12-21_03-48-03.txt". Returns the operator's text of why it
    // could not be opened, empty when it was. The open never waits: a pipe with no reader is refused.
    std::string start_in_folder(const std::string &folder, const LogHeader &header);
    // The file as named, appended to; its later parts get the start time before the extension.
    std::string start_at(const std::string &path, const LogHeader &header);
    // One line and its newline. A failed write ends the writing: the file closes and error() says why.
    void write_line(const std::string &line);
    // The header of the parts still to come (a new connection's port and speed).
    void set_header(const LogHeader &header) { header_ = header; }
    void stop();

    bool active() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }
    // Why the last start or write failed; empty when none did.
    const std::string &error() const { return error_; }

private:
    std::string open_part(const std::string &path);
    std::string next_part_path() const;
    bool write_all(const std::string &text);

    int fd_ = -1;
    std::string folder_;     // folder mode
    std::string fixed_path_; // named mode
    std::string path_;
    LogHeader header_;
    std::uint64_t written_ = 0;
    std::string error_;
};

} // namespace tonalit
