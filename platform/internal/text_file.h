// Inside the layer: reads a small text file (of /proc or /sys) whole, in one read.
#pragma once
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

namespace win::internal {

// Reads at most size - 1 bytes of the file at `path` into `text`, closed with a NUL; false
// when it cannot be opened or holds nothing.
inline bool read_text_file(const char* path, char* text, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    return true;
}

} // namespace win::internal
