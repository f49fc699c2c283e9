// Picture loading speed against the reference readers, in one run:
// a 6000 x 4000 16-bit FITS (ours vs cfitsio's fits_read_img) and the same
// picture as a 16-bit LZW TIFF (ours vs libtiff's strip reading). Each
// benchmark reports our time and the counters ref_ms and ratio (ours / ref).
#include <benchmark/benchmark.h>
#include <tiffio.h>
#ifdef PICTURE_BENCH_CFITSIO
#include <fitsio.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "picture/fits.hpp"
#include "picture/tiff.hpp"

namespace {

constexpr std::uint32_t kW = 6000, kH = 4000;

// Writes the same pixels as a FITS and as a TIFF file when constructed and deletes them when
// destroyed. Both benchmarks share one instance, so the two formats are timed on one picture.
struct Files {
    std::filesystem::path dir;
    std::string fits, tiff;
    Files() {
        // The process id keeps runs at the same time out of each other's folder.
        dir = std::filesystem::temp_directory_path() / ("picture_bench_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        fits = (dir / "frame.fits").string();
        tiff = (dir / "frame.tif").string();
        // A sky-like frame: smooth background, noise and a sprinkling of stars.
        std::vector<std::uint16_t> px(std::size_t(kW) * kH);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0, 12);
        // The background rises from 1000 to about 1420 at the far corner. Values are held at 0 or
        // above because turning a negative float into an unsigned integer is undefined.
        for (std::uint32_t y = 0; y < kH; ++y)
            for (std::uint32_t x = 0; x < kW; ++x)
                px[std::size_t(y) * kW + x] = std::uint16_t(std::max(0.0f, 1000 + 0.05f * x + 0.03f * y + noise(rng)));
        // Stars are single pixels from 20000 to 59999, and two may fall on the same place.
        for (int s = 0; s < 5000; ++s) px[rng() % px.size()] = std::uint16_t(20000 + rng() % 40000);

        std::string head;
        auto card = [&](const std::string& k, const std::string& v) {
            std::string c = k;
            c.resize(8, ' ');
            // The min keeps 20 - size from wrapping round to a huge unsigned number for a value
            // longer than 20 characters.
            c += "= " + std::string(20 - std::min<std::size_t>(20, v.size()), ' ') + v;
            c.resize(80, ' ');
            head += c;
        };
        card("SIMPLE", "T");
        card("BITPIX", "16");
        card("NAXIS", "2");
        card("NAXIS1", std::to_string(kW));
        card("NAXIS2", std::to_string(kH));
        card("BZERO", "32768");
        head += "END" + std::string(77, ' ');
        head.resize((head.size() + 2879) / 2880 * 2880, ' ');
        std::ofstream f(fits, std::ios::binary);
        f << head;
        std::vector<std::uint8_t> be(px.size() * 2);
        for (std::size_t i = 0; i < px.size(); ++i) {
            // 16-bit FITS samples are signed and stored high byte first, so the pixel is lowered
            // by 32768 and the BZERO card tells readers to add it back. A pixel of 1000 becomes
            // -31768, stored as the bytes 0x83 and 0xE8.
            std::uint16_t v = std::uint16_t(px[i] - 32768);
            be[2 * i] = std::uint8_t(v >> 8);
            be[2 * i + 1] = std::uint8_t(v);
        }
        f.write(reinterpret_cast<const char*>(be.data()), std::streamsize(be.size()));
        // Fills the last 2880 byte block: 48,000,000 bytes leave 1920 over, so 960 zeros follow.
        // The outer remainder gives 0 instead of a whole extra block when the data already fits.
        f.write(std::string((2880 - be.size() % 2880) % 2880, '\0').data(), std::streamsize((2880 - be.size() % 2880) % 2880));
        f.close();

        TIFF* t = TIFFOpen(tiff.c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // Has to come after the compression tag, because libtiff knows the predictor tag just for
        // codecs that support it.
        TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
        // Writes 250 strips of 16 rows. The min would shorten the last one if the height were not
        // a multiple of 16.
        for (std::uint32_t s = 0, row = 0; row < kH; ++s, row += 16)
            TIFFWriteEncodedStrip(t, s, px.data() + std::size_t(row) * kW, tmsize_t(std::min(16u, kH - row)) * kW * 2);
        TIFFClose(t);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Built on the first call, which both benchmarks make before their loops, and removed when the
// process ends.
const Files& files() {
    static Files f;
    return f;
}

using bench_timing::ms_since;
using bench_timing::report;

void BM_FitsLoadVsCfitsio(benchmark::State& state) {
    const auto& f = files();
    double ours = 0, ref = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto img = sorvenna::fits::read_image(f.fits);
        benchmark::DoNotOptimize(img);
        double a = ms_since(t0);
        ours += a;
        // The library wants seconds, so 250 ms is passed as 0.25. The benchmark's own time is thus
        // our reader's alone, and the reference shows up just in the counters. Built without
        // cfitsio, ref stays 0 and the ratio is reported as 0.
        state.SetIterationTime(a / 1000);
#ifdef PICTURE_BENCH_CFITSIO
        t0 = std::chrono::steady_clock::now();
        std::vector<float> buf(std::size_t(kW) * kH);  // a loader allocates its plane
        fitsfile* ff = nullptr;
        int status = 0, anynul = 0;
        fits_open_file(&ff, f.fits.c_str(), READONLY, &status);
        float nul = 0;
        // Reads from pixel 1, as cfitsio counts from one, and converts to float. A null value of 0
        // turns off its check for undefined pixels.
        fits_read_img(ff, TFLOAT, 1, LONGLONG(kW) * kH, &nul, buf.data(), &anynul, &status);
        fits_close_file(ff, &status);
        benchmark::DoNotOptimize(buf.data());
        ref += ms_since(t0);
        // cfitsio carries the status from call to call, so this one test covers opening, reading
        // and closing.
        if (status) state.SkipWithError("cfitsio failed");
#endif
        ++n;
    }
    report(state, ours, ref, n);
}
BENCHMARK(BM_FitsLoadVsCfitsio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TiffDecodeVsLibtiff(benchmark::State& state) {
    const auto& f = files();
    // Silences libtiff's warnings for the rest of the process.
    TIFFSetWarningHandler(nullptr);
    double ours = 0, ref = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto img = sorvenna::tiff::read_file(f.tiff);
        benchmark::DoNotOptimize(img);
        double a = ms_since(t0);
        ours += a;
        state.SetIterationTime(a / 1000);
        // libtiff: decode every strip and turn the samples into floats.
        t0 = std::chrono::steady_clock::now();
        std::vector<float> out(std::size_t(kW) * kH);
        TIFF* t = TIFFOpen(f.tiff.c_str(), "r");
        // Holds one full strip, so the 16 here and in the offset below must match the rows per
        // strip used in writing.
        std::vector<std::uint16_t> strip(std::size_t(kW) * 16);
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
            // Returns bytes, two per sample, hence got / 2 below. An error gives -1, which halves
            // to 0, so nothing is copied for that strip.
            tmsize_t got = TIFFReadEncodedStrip(t, s, strip.data(), tmsize_t(strip.size() * 2));
            // Strip 3, for example, starts at row 48 of the picture.
            float* o = out.data() + std::size_t(s) * 16 * kW;
            for (tmsize_t i = 0; i < got / 2; ++i) o[i] = float(strip[std::size_t(i)]);
        }
        TIFFClose(t);
        benchmark::DoNotOptimize(out.data());
        ref += ms_since(t0);
        ++n;
    }
    report(state, ours, ref, n);
}
// Five iterations are fixed, and report divides the summed times by the number that ran.
BENCHMARK(BM_TiffDecodeVsLibtiff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
