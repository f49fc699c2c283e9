// The request loop of gantrix: each input is a run of request lines served in
// order against a small shared file (8 KiB, refilled for every input: small
// integers in the first half, floats in the second). The first byte's low bit
// picks the dispatch of GPU mode (without a device: the filter requests reach
// a stand-in that answers success) or of the CPU pool. Lines naming set_shm
// are skipped: the harness maps only its own scratch file.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "filters.hpp"
#include "loop.hpp"
#include "scratch_file.hpp"
#include "text_util.hpp"

namespace {

// Every filter request's keys are read; nothing runs.
class NoFilters : public gantrix::FilterMethods {
public:
    gantrix::Status run_separable(const gantrix::SeparableArgs&) override { return {}; }
    gantrix::Status run_median_or_pct(const gantrix::RankArgs&) override { return {}; }
    gantrix::Status run_full_edt(const gantrix::MaskArgs&) override { return {}; }
    gantrix::Status run_full_binary_dilation(const gantrix::MaskArgs&) override { return {}; }
    gantrix::Status run_block_stats32(const gantrix::BlockArgs&) override { return {}; }
    gantrix::Status run_block_median4(const gantrix::BlockArgs&) override { return {}; }
    gantrix::Status run_bg_stage1(const gantrix::BgStage1Args&) override { return {}; }
    gantrix::Status run_bg_stage2(const gantrix::BgStage2Args&) override { return {}; }
    gantrix::Status run_bg_stage3(const gantrix::BgStage3Args&) override { return {}; }
    gantrix::Status run_detect_lines(const gantrix::DetectLinesArgs&) override { return {}; }
    gantrix::Status run_stripe_line_1d(const gantrix::StripeLineArgs&) override { return {}; }
    gantrix::Status run_stripe_cross_bilat(const gantrix::StripeCrossArgs&) override { return {}; }
    gantrix::Status run_inpaint_sky_smooth(const gantrix::InpaintArgs&) override { return {}; }
};

}  // namespace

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
    static NoFilters no_filters;
    state.cpu_only = size == 0 || (data[0] & 1) == 0;
    if (!state.cpu_only) state.filters = &no_filters;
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
