// FITS and XISF pictures as a host hands them over: the bytes go into an
// in-memory file that the reader opens like any other.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fitsopen.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("picture", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w <= 0) break;
        done += std::size_t(w);
    }
    if (done == size) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        (void)brevant::fitsopen::read_picture_with_flags(path, "auto");
    }
    ::close(fd);
    return 0;
}
