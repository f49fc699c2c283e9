// The solve-cache key of a 6000 x 4000 16-bit RGB TIFF against libtiff's own
// strip decoding plus OpenSSL SHA-256 of the same samples (goal: at most 1.1x
// the baseline's time), and fitting a 3000 x 2000 RGBA overlay PNG to
// 6000 x 4000 (decode, Lanczos-3, encode) against ImageMagick's Lanczos resize
// of the same file (goal: at least 2x faster); the sky scheme answering a
// request for a 50 MB job file against a plain read of that file (goal: at
// most 1.5x the read's time); the overlay message's hand-back of nine
// 6000 x 4000 layer PNGs with the host-I/O switch on (in parallel) against
// the same with it off (goal: at least 4x faster on 8 cores). Compare the
// pairs of one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>

#include "cache.hpp"
#include "codecs.hpp"
#include "fixtures.hpp"
#include "main/messages.hpp"
#include "page.hpp"
#include "platform.hpp"
#include "tasks.hpp"

using namespace brevant;
namespace fs = std::filesystem;

namespace {

const fixture::TempDir& scratch() {
    static fixture::TempDir d;
    return d;
}

const fs::path& big_tiff() {
    static const fs::path p = [] {
        fs::path f = scratch() / "big.tif";
        fixture::write_test_tiff(f, 6000, 4000, 16, 3);
        return f;
    }();
    return p;
}

// An overlay as the page draws one: transparent, with label strokes and
// circles, 3000 x 2000.
const fs::path& overlay_png() {
    static const fs::path p = [] {
        const std::uint32_t w = 3000, h = 2000;
        std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 0);
        for (int k = 0; k < 400; ++k) {
            const double cx = (k * 7919) % w, cy = (k * 104729) % h, r = 8 + k % 40;
            for (int a = 0; a < 720; ++a) {
                const auto x = std::uint32_t(cx + r * std::cos(a * 0.00872664626));
                const auto y = std::uint32_t(cy + r * std::sin(a * 0.00872664626));
                if (x >= w || y >= h) continue;
                auto* px = &rgba[(std::size_t(y) * w + x) * 4];
                px[0] = 255, px[1] = 220, px[2] = 120, px[3] = 230;
            }
            for (std::uint32_t x = std::uint32_t(cx); x < std::min(w, std::uint32_t(cx) + 120); ++x) {
                auto* px = &rgba[(std::size_t(std::min<std::uint32_t>(h - 1, std::uint32_t(cy))) * w + x) * 4];
                px[0] = px[1] = px[2] = 255, px[3] = 200;
            }
        }
        auto png = codecs::encode_rgba_png(w, h, rgba);
        fs::path f = scratch() / "overlay.png";
        fixture::write_file(f, std::string(png->begin(), png->end()));
        return f;
    }();
    return p;
}

void BM_CacheKey(benchmark::State& state) {
    const fs::path& p = big_tiff();
    for (auto _ : state)
        if (!cache::key_of(p, "sorvenna 1.0 build 0022")) state.SkipWithError("the picture has no key");
}

void BM_CacheKeyBaseline_LibtiffSha256(benchmark::State& state) {
    const fs::path& p = big_tiff();
    for (auto _ : state) {
        TIFF* t = TIFFOpen(p.c_str(), "rm");  // read as the key reads it, without mapping
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        std::vector<std::uint8_t> strip(TIFFStripSize(t));
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
            const tmsize_t n = TIFFReadEncodedStrip(t, s, strip.data(), tmsize_t(strip.size()));
            EVP_DigestUpdate(ctx, strip.data(), std::size_t(n));
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        benchmark::DoNotOptimize(md);
        EVP_MD_CTX_free(ctx);
        TIFFClose(t);
    }
}

void BM_OverlayFit(benchmark::State& state) {
    const fs::path out = scratch() / "fitted.png";
    for (auto _ : state) {
        auto png = codecs::read_file(overlay_png());
        benchmark::DoNotOptimize(tasks::fit_overlay_bytes_to_target(6000, 4000, *png, out, nullptr, true));
    }
}

void BM_OverlayFitBaseline_ImageMagick(benchmark::State& state) {
    const fs::path convert = "/usr/bin/convert";
    if (!fs::exists(convert)) {
        state.SkipWithError("ImageMagick is not installed (scripts/bench-peer-setup.sh)");
        return;
    }
    const fs::path out = scratch() / "magick.png";
    for (auto _ : state) {
        auto r = platform::run_child({convert,
                                      {overlay_png().string(), "-filter", "Lanczos", "-resize", "6000x4000!",
                                       "PNG32:" + out.string()},
                                      {}});
        if (!r || r->status != 0) state.SkipWithError("convert failed");
    }
}

}  // namespace

// A 50 MB job file, as a large preview or field file.
const fs::path& big_job_file() {
    static const fs::path p = [] {
        fs::create_directories(scratch() / "job");
        std::string bytes(50u << 20, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 2654435761u >> 24);
        fixture::write_file(scratch() / "job" / "field-gaia.json", bytes);
        return scratch() / "job" / "field-gaia.json";
    }();
    return p;
}

void BM_SkyScheme(benchmark::State& state) {
    const fs::path& f = big_job_file();
    for (auto _ : state) {
        auto r = page::sky_response(f.parent_path(), "sky://localhost/field-gaia.json");
        benchmark::DoNotOptimize(r.body.data());
    }
}

void BM_SkySchemeBaseline_PlainRead(benchmark::State& state) {
    const fs::path& f = big_job_file();
    for (auto _ : state) {
        std::FILE* in = std::fopen(f.c_str(), "rb");
        std::string bytes(fs::file_size(f), '\0');
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
        std::fclose(in);
        benchmark::DoNotOptimize(got);
        benchmark::DoNotOptimize(bytes.data());
    }
}

// A job folder with a 6000 x 4000 input.tif and the overlay message of nine
// layers at the picture's size, as the page's bake posts it.
const Json& layer_message() {
    static const Json msg = [] {
        fs::create_directories(scratch() / "layers");
        fixture::write_test_tiff(scratch() / "layers" / "input.tif", 6000, 4000, 8, 5);
        const std::uint32_t w = 6000, h = 4000;
        Json layers = Json::array();
        static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int k = 0; k < 9; ++k) {
            std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 0);
            for (int m = 0; m < 300; ++m) {
                const std::uint32_t cx = (m * 7919 + k * 131) % (w - 200), cy = (m * 104729 + k * 71) % (h - 20);
                for (std::uint32_t y = cy; y < cy + 14; ++y)
                    for (std::uint32_t x = cx; x < cx + 180; x += (y % 3 == 0 ? 1 : 9)) {
                        auto* px = &rgba[(std::size_t(y) * w + x) * 4];
                        px[0] = 255, px[1] = std::uint8_t(40 * k), px[2] = 120, px[3] = 230;
                    }
            }
            const auto png = *codecs::encode_rgba_png(w, h, rgba);
            std::string b64;
            for (std::size_t i = 0; i < png.size(); i += 3) {
                const std::uint32_t n = (std::uint32_t(png[i]) << 16) | (i + 1 < png.size() ? png[i + 1] << 8 : 0) |
                                        (i + 2 < png.size() ? png[i + 2] : 0);
                b64 += abc[n >> 18 & 63];
                b64 += abc[n >> 12 & 63];
                b64 += i + 1 < png.size() ? abc[n >> 6 & 63] : '=';
                b64 += i + 2 < png.size() ? abc[n & 63] : '=';
            }
            layers.push_back({{"key", std::string(messages::layer_keys()[k])}, {"title", "Layer"},
                              {"data", "data:image/png;base64," + b64}});
        }
        return Json{{"cmd", "overlayPng"}, {"layers", layers}};
    }();
    return msg;
}

void BM_LayerHandBack(benchmark::State& state) {
    const Json& msg = layer_message();
    const Job job = Job::open(scratch() / "layers");
    for (auto _ : state) benchmark::DoNotOptimize(messages::write_overlay_message(job, msg, true));
}

void BM_LayerHandBackBaseline_OneByOne(benchmark::State& state) {
    const Json& msg = layer_message();
    const Job job = Job::open(scratch() / "layers");
    for (auto _ : state) benchmark::DoNotOptimize(messages::write_overlay_message(job, msg, false));
}

BENCHMARK(BM_LayerHandBack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LayerHandBackBaseline_OneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SkyScheme)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SkySchemeBaseline_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheKey)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheKeyBaseline_LibtiffSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OverlayFit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OverlayFitBaseline_ImageMagick)->Unit(benchmark::kMillisecond)->UseRealTime();
