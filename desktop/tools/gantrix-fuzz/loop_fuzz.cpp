// The request loop of gantrix: each input is a run of request lines served in
// order against a small shared file (8 KiB, refilled for every input: small
// integers in the first half, floats in the second). The first byte's low bit
// picks the dispatch of GPU mode (without a device) or of the CPU pool. Lines
// naming set_shm are skipped: the harness maps only its own scratch file.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "loop.hpp"
#include "scratch_file.hpp"
#include "text_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz_support::ScratchFile file("shm.bin");
    static const std::vector<std::uint8_t> pattern = [] {
        std::vector<std::uint8_t> p(8192);
        std::uint32_t x = 2463534242u;
        for (size_t i = 0; i < 4096; i += 4) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            const int32_t v = int32_t(x % 16);
            std::memcpy(&p[i], &v, 4);
        }
        for (size_t i = 4096; i < 8192; i += 4) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            const float v = float(x % 4096) / 1024.0f;
            std::memcpy(&p[i], &v, 4);
        }
        return p;
    }();
    file.write(pattern.data(), pattern.size());
    gantrix::LoopState state;
    state.cpu_only = size == 0 || (data[0] & 1) == 0;
    auto shm = hh_tiled::MappedShm::open(file.path());
    if (!shm) return 0;
    state.own_shm = std::move(*shm);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    bool quit = false;
    while (!rest.empty() && !quit) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.find("set_shm") != std::string_view::npos || !gantrix::valid_utf8(line)) continue;
        (void)gantrix::serve_line(state, line, quit);
    }
    return 0;
}
