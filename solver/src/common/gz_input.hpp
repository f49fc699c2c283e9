#pragma once
// A catalogue file read through zlib (plain or gzip), opened by the suite's
// input rule: a regular file only, a FIFO refused without waiting on it.
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include <unistd.h>
#include <zlib.h>

#include "suite_files.hpp"

namespace sorvenna::platform {

// The open stream (the caller gzclose()s it); errors name the file.
inline std::expected<gzFile, std::string> open_gz_input(const std::string& path, std::string_view option) {
    auto fd = suite_files::open_input(path, option);
    if (!fd) return std::unexpected(fd.error());
    gzFile g = gzdopen(*fd, "rb");
    if (!g) {
        const int err = errno;
        ::close(*fd);
        return std::unexpected(path + ": " + std::strerror(err ? err : ENOMEM));
    }
    return g;
}

}  // namespace sorvenna::platform
