// Writers of the pictures and exports against the reference libraries, in
// one run, both sides writing into memory on a 6000 x 4000 picture:
// our PNG writer against libpng at compression level 0 without row filters,
// and our FITS export against cfitsio's fits_create_img and fits_write_img
// of the same float plane into a memory file. Each benchmark reports our
// time, ref_ms and ratio (ours / ref; the goal is at most 1 / 1.5).
//
// Large blocks come from huge pages on both sides, as in the solver itself
// (its operator new, included here for the whole benchmark program): fresh
// 4 KiB pages would otherwise cost more than the writing.
#include <benchmark/benchmark.h>
#include <png.h>
#ifdef PICTURE_BENCH_CFITSIO
#include <fitsio.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_timing.hpp"
#include "output/export.hpp"
#include "huge_page_new.hpp"
#include "output/overlay.hpp"
#include "common/platform.hpp"

namespace {

constexpr std::uint32_t kW = 6000, kH = 4000;

using bench_timing::ms_since;
using bench_timing::report;

// An overlay-like raster: transparent with strokes and text here and there.
const std::vector<std::uint8_t>& overlay_raster() {
    static const std::vector<std::uint8_t> r = [] {
        std::vector<std::uint8_t> v(std::size_t(4) * kW * kH, 0);
        std::mt19937 rng(1);
        for (int i = 0; i < 200000; ++i) {
            const std::size_t p = rng() % (std::size_t(kW) * kH);
            v[4 * p] = 80, v[4 * p + 1] = 220, v[4 * p + 2] = 170, v[4 * p + 3] = 217;
        }
        return v;
    }();
    return r;
}

std::vector<std::uint8_t> libpng_in_memory(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> out;
    out.reserve(rgba.size() + rgba.size() / 1000 + 1024);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_compression_level(png, 0);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, kW, kH, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < kH; ++y)
        png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t(y) * 4 * kW));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

void BM_PngWriterVsLibpng(benchmark::State& state) {
    const auto& rgba = overlay_raster();
    double ours = 0, ref = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto png = sorvenna::write_png_rgba(kW, kH, rgba);
        benchmark::DoNotOptimize(png->data());
        const double a = ms_since(t0);
        ours += a;
        state.SetIterationTime(a / 1000);
        t0 = std::chrono::steady_clock::now();
        auto theirs = libpng_in_memory(rgba);
        benchmark::DoNotOptimize(theirs.data());
        ref += ms_since(t0);
        ++n;
    }
    report(state, ours, ref, n);
}
BENCHMARK(BM_PngWriterVsLibpng)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

const sorvenna::image::LumaImage& plane() {
    static const sorvenna::image::LumaImage p = [] {
        sorvenna::image::LumaImage img;
        img.width = kW;
        img.height = kH;
        img.data.resize(std::size_t(kW) * kH);
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(0, 1);
        for (auto& v : img.data) v = u(rng);
        return img;
    }();
    return p;
}

void BM_FitsExportVsCfitsio(benchmark::State& state) {
    const auto& p = plane();
    const std::vector<sorvenna::fits::FitsCard> cards = {{"CTYPE1", "'RA---TAN'", ""}, {"CTYPE2", "'DEC--TAN'", ""}};
    double ours = 0, ref = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto bytes = sorvenna::exports::fits_image_bytes(p, cards, {});
        benchmark::DoNotOptimize(bytes->data());
        const double a = ms_since(t0);
        ours += a;
        state.SetIterationTime(a / 1000);
#ifdef PICTURE_BENCH_CFITSIO
        t0 = std::chrono::steady_clock::now();
        // The whole file's room up front, so cfitsio never reallocates.
        std::size_t size = 2880 + (std::size_t(4) * kW * kH + 2879) / 2880 * 2880;
        void* mem = sorvenna::platform::huge_page_block(size);
        fitsfile* f = nullptr;
        int status = 0;
        long axes[2] = {long(kW), long(kH)};
        fits_create_memfile(&f, &mem, &size, 2880 * 1000, std::realloc, &status);
        fits_create_img(f, FLOAT_IMG, 2, axes, &status);
        fits_write_img(f, TFLOAT, 1, LONGLONG(kW) * kH, const_cast<float*>(p.data.data()), &status);
        fits_close_file(f, &status);
        benchmark::DoNotOptimize(mem);
        std::free(mem);
        ref += ms_since(t0);
        if (status) state.SkipWithError("cfitsio failed");
#endif
        ++n;
    }
    report(state, ours, ref, n);
}
BENCHMARK(BM_FitsExportVsCfitsio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
