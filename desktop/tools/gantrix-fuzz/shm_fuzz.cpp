// The shared file of gantrix under a client that maps, grows, shrinks and
// re-maps it between requests, with the real CPU-pool operations reading and
// writing it (the GPU filters answer as the CPU-pool mode does, after their
// keys were read). Each input is a run of lines:
//   "#size N"  the file becomes N bytes (below 64 KiB), new bytes from a fixed
//              pattern of small integers and floats;
//   "#map"     set_shm of the file (a re-mapping when one is mapped);
//   "#unmap"   unmap_shm;
//   anything else, a request line served by the loop (lines naming set_shm
//   are skipped: the harness maps only its own scratch file).
// The file starts at 8 KiB, mapped.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "loop.hpp"
#include "scratch_file.hpp"
#include "text_util.hpp"

namespace {

// Four bytes at position i of the pattern: small integers in each first half
// KiB, floats in each second.
void pattern_at(std::uint64_t i, std::uint8_t* out) {
    std::uint32_t x = std::uint32_t(i / 4) * 2654435761u + 12345u;
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    if ((i / 512) % 2 == 0) {
        const std::int32_t v = std::int32_t(x % 16);
        std::memcpy(out, &v, 4);
    } else {
        const float v = float(x % 4096) / 1024.0f;
        std::memcpy(out, &v, 4);
    }
}

void resize(const std::string& path, std::uint64_t old_size, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    if (::ftruncate(fd, off_t(size)) == 0 && size > old_size) {
        std::vector<std::uint8_t> fill(size - old_size);
        for (std::uint64_t i = old_size & ~std::uint64_t(3); i < size; i += 4) {
            std::uint8_t b[4];
            pattern_at(i, b);
            for (int k = 0; k < 4; ++k)
                if (i + k >= old_size && i + k < size) fill[i + k - old_size] = b[k];
        }
        (void)::pwrite(fd, fill.data(), fill.size(), off_t(old_size));
    }
    ::close(fd);
}

std::string set_shm_line(const std::string& path) {
    return gantrix::dump_line(gantrix::Json{{"op", "set_shm"}, {"path", path}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz_support::ScratchFile file("shm.bin");
    static const std::string path = file.write(nullptr, 0);
    constexpr std::uint64_t kStart = 8192, kMax = 65535;
    resize(path, 0, 0);
    resize(path, 0, kStart);
    std::uint64_t file_size = kStart;
    gantrix::LoopState state;
    state.cpu_only = true;
    bool quit = false;
    (void)gantrix::serve_line(state, set_shm_line(path), quit);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && !quit) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("#size ")) {
            std::uint64_t n = 0;
            const std::string_view v = line.substr(6);
            std::from_chars(v.data(), v.data() + v.size(), n);
            n = std::min(n, kMax);
            resize(path, file_size, n);
            file_size = n;
        } else if (line == "#map") {
            (void)gantrix::serve_line(state, set_shm_line(path), quit);
        } else if (line == "#unmap") {
            (void)gantrix::serve_line(state, R"({"op":"unmap_shm"})", quit);
        } else if (line.find("set_shm") == std::string_view::npos && gantrix::valid_utf8(line)) {
            (void)gantrix::serve_line(state, line, quit);
        }
    }
    return 0;
}
