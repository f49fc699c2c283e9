// For fuzz targets whose reader takes a path: each input is written to one
// file in a private folder (made with mkdtemp under TMPDIR), which is removed
// when the process ends normally.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_support {

class ScratchFile {
public:
    // name: the file's name inside the folder (its extension picks the reader).
    explicit ScratchFile(const std::string& name) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/loomstead-fuzz.XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        dir_ = pattern;
        path_ = dir_ + "/" + name;
    }
    ~ScratchFile() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Replaces the file's content with the bytes; returns its path.
    const std::string& write(const std::uint8_t* data, std::size_t size) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::perror("open scratch file");
            std::abort();
        }
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n <= 0) {
                std::perror("write scratch file");
                std::abort();
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        ::close(fd);
        return path_;
    }

    const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

}  // namespace fuzz_support
