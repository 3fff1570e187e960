// Opening files on Windows: the UTF-8 path through the wide calls, never in text mode, the handle not
// inherited. No open there waits for a pipe's other end (see file_open.h).
#include "file_open.h"

#include "wide_text.h"

#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace tonalit {

namespace {

int open_wide(const std::string &path, int flags) {
    const std::optional<std::wstring> wide = wide_from_utf8(path);
    if (!wide) {
        errno = ENOENT; // no file has a name that is not text
        return -1;
    }
    return ::_wopen(wide->c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

} // namespace

int open_for_reading(const std::string &path) { return open_wide(path, _O_RDONLY); }

int open_for_appending(const std::string &path) { return open_wide(path, _O_WRONLY | _O_CREAT | _O_APPEND); }

bool path_exists(const std::string &path) {
    const std::optional<std::wstring> wide = wide_from_utf8(path);
    struct _stat64 info {};
    return wide && ::_wstat64(wide->c_str(), &info) == 0;
}

} // namespace tonalit
