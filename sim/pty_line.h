#pragma once
// The simulated device's line as a pseudo-terminal (POSIX only): the device holds the master side, a
// serial master opens the slave side by its path.

#include "line_end.h"

#include <memory>
#include <string>
#include <termios.h>

namespace tonalit::sim {

class PtyLine : public LineEnd {
public:
    // Opens a raw pseudo-terminal. Throws std::system_error.
    PtyLine();
    ~PtyLine() override;
    PtyLine(const PtyLine &) = delete;
    PtyLine &operator=(const PtyLine &) = delete;

    const std::string &path() const { return path_; }
    // The line settings a master left on the terminal, read through the device's own slave descriptor.
    bool terminal_settings(termios &settings) const;
    // The slave side opened anew, raw and non-blocking, as a master would. Throws std::system_error.
    std::unique_ptr<LineEnd> open_master() const;

    io::Native handle() const override { return master_; }
    std::ptrdiff_t read(std::uint8_t *buffer, std::size_t size) override;
    std::ptrdiff_t write(const std::uint8_t *bytes, std::size_t size) override;
    bool at_speed(int speed) const override;

private:
    std::string path_;
    int master_ = -1;
    int slave_ = -1; // held open so that the master side never sees a hang-up between clients
};

} // namespace tonalit::sim
