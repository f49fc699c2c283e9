// The Lightroom side's TIFF writer and preview against their peers, each pair
// in the same run, on one 6000 x 4000 16-bit RGB picture (a sky gradient with
// noise and stars):
//   WriteDeflate       our writer, Deflate level 1 with predictor 2,
//   WriteDeflatePeer   libtiff writing the same samples with the same settings
//                      and strips                      (goal: at least 3x faster)
//   Preview            the 2400 px preview JPEG from the float planes; its peer,
//                      PIL's reduce and JPEG save, is timed by lr_preview_bench.py
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <random>

#include "fixtures.hpp"
#include "lr_tiff.hpp"

using namespace brevant;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t W = 6000, H = 4000;

const std::vector<std::uint16_t>& samples() {
    static const std::vector<std::uint16_t> s = [] {
        std::vector<std::uint16_t> v(std::size_t(W) * H * 3);
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 180.0f);
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c) {
                    float f = 6000.0f + 3.0f * float(x) + 2.0f * float(y) + 900.0f * float(c) + noise(rng);
                    if ((x * 7919u + y * 104729u) % 9973u == 0) f = 60000.0f;
                    v[(std::size_t(y) * W + x) * 3 + std::size_t(c)] = std::uint16_t(std::clamp(f, 0.0f, 65535.0f));
                }
        return v;
    }();
    return s;
}

void WriteDeflate(benchmark::State& state) {
    const auto& s = samples();
    fixture::TempDir d;
    for (auto _ : state) {
        auto r = lr_tiff::write_rgb16_tiff_with_compression(d / "ours.tif", s, W, H, {}, "bench", 2, false);
        if (!r) state.SkipWithError(r.error().c_str());
    }
}

void WriteDeflatePeer(benchmark::State& state) {
    const auto& s = samples();
    fixture::TempDir d;
    const std::uint32_t rows = std::max<std::uint32_t>(1, (1'000'000 + W * 6 - 1) / (W * 6));
    std::vector<std::uint16_t> row(std::size_t(W) * 3 * rows);
    for (auto _ : state) {
        TIFF* t = TIFFOpen((d / "peer.tif").c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
        TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
        for (std::uint32_t y = 0, strip = 0; y < H; y += rows, ++strip) {
            const std::uint32_t n = std::min(rows, H - y);
            std::copy_n(s.data() + std::size_t(y) * W * 3, std::size_t(n) * W * 3, row.data());  // libtiff predicts in place
            TIFFWriteEncodedStrip(t, strip, row.data(), tmsize_t(std::size_t(n) * W * 6));
        }
        TIFFClose(t);
    }
}

void Preview(benchmark::State& state) {
    const auto& s = samples();
    lr_tiff::Planes p;
    p.width = W, p.height = H;
    p.rgb.assign(3, std::vector<float>(std::size_t(W) * H));
    for (std::size_t i = 0; i < std::size_t(W) * H; ++i)
        for (int c = 0; c < 3; ++c) p.rgb[std::size_t(c)][i] = float(s[3 * i + std::size_t(c)]) / 65535.0f;
    fixture::TempDir d;
    for (auto _ : state) {
        auto r = lr_tiff::write_preview_jpg_with_profile(p, 2400, "sRGB", d / "p.jpg");
        if (!r) state.SkipWithError(r.error().c_str());
    }
}

}  // namespace

BENCHMARK(WriteDeflate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(WriteDeflatePeer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(Preview)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
