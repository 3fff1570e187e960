#pragma once
// Files named by their UTF-8 paths, as every text of the program is, opened for read(2), write(2), fstat and
// close: in binary, so that no byte (CR LF, 0x1A) is changed on the way, and on Windows through the wide
// calls, so that a folder with a Cyrillic name works. file_open_posix.cpp and file_open_windows.cpp give them.

#include <string>

namespace tonalit {

// For reading. The open never waits: a pipe with no writer would hold it until one came. -1 and errno when
// the file cannot be had.
int open_for_reading(const std::string &path);
// For appending, made (0644) when missing. The open never waits: a pipe with no reader would hold it until one
// came, and is refused instead (ENXIO). The writes then block as a file's do, so a pipe's slow reader holds the
// writer, never loses a line. -1 and errno when the file cannot be had.
int open_for_appending(const std::string &path);
// Whether anything (a file, a folder, a device) is at the path.
bool path_exists(const std::string &path);

} // namespace tonalit
