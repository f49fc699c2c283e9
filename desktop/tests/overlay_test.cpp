/*
 * Checks the picture and script helpers: base64 decoding, fitting an overlay PNG to a target size,
 * Lanczos resizing, star lookup answers and the settings for script runs. overlay_png makes a
 * clear picture with one coloured stretch of a single row; the fitting and copying tests pass it
 * in, then look at the size, alpha or presence of the files that come out. Tests that write files
 * make their own TempDir, so they share no files.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "codecs.hpp"
#include "fixtures.hpp"
#include "tasks.hpp"

using namespace brevant;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> overlay_png(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
    std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 0);
    for (std::uint32_t x = w / 4; x < w / 2; ++x) {
        auto* p = &rgba[(std::size_t(h / 2) * w + x) * 4];
        p[0] = 250, p[3] = alpha;
    }
    return *codecs::encode_rgba_png(w, h, rgba);
}

std::uint8_t alpha_at(const codecs::Picture& p, std::uint32_t x, std::uint32_t y) {
    return codecs::to_rgba8(p)[(std::size_t(y) * p.info.width + x) * 4 + 3];
}

}  // namespace

TEST(Base64, StandardCanonical) {
    EXPECT_EQ(tasks::decode_base64("aGVsbG8="), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(tasks::decode_base64("aGVs\nbG8=\r\n"), tasks::decode_base64("aGVsbG8="));
    EXPECT_EQ(tasks::decode_base64("aGVs\u00a0bG8=\u2028"), tasks::decode_base64("aGVsbG8="));
    EXPECT_EQ(tasks::decode_base64(""), std::vector<std::uint8_t>{});
    // Refused here are missing padding, padding inside the text, the - of the URL alphabet and a
    // letter outside ASCII. In aGVsbG9= the 9 stands for 61, binary 111101, whose two lowest bits
    // belong to no byte and must be zero; 8 is 60 and passes.
    for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGVs=G8=", "a===", "aGVsbG8-", "\u00e9GVsbG8="})
        EXPECT_EQ(tasks::decode_base64(bad), std::nullopt) << bad;
}

TEST(OverlayFit, AspectRules) {
    TempDir d;
    // The scale that fits is the smaller of W / w and H / h. For the square that is min(2, 1) = 1,
    // so 1000 of the 2000 columns are drawn.
    struct Case {
        std::uint32_t w, h, W, H;
        std::uint32_t drawn_w;  // width of the resampled part on the canvas
    } cases[] = {
        {1000, 500, 2000, 1000, 2000},
        {1000, 1000, 2000, 1000, 1000},
        {1000, 667, 3000, 2000, 3000},  // ratios 3.0 and 2.9985: straight to the target
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        const fs::path out = d / "o.png";
        ASSERT_TRUE(tasks::fit_overlay_bytes_to_target(c.W, c.H, overlay_png(c.w, c.h, 255), out, &d.path(), true));
        auto pic = codecs::decode_file(out);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->info.width, c.W);
        EXPECT_EQ(pic->info.height, c.H);
        // The source corners are fully clear, so the fit itself puts alpha 1 into these two
        // opposite corners.
        EXPECT_EQ(alpha_at(*pic, 0, 0), 1);
        EXPECT_EQ(alpha_at(*pic, c.W - 1, c.H - 1), 1);
        if (c.drawn_w < c.W) {
            EXPECT_EQ(alpha_at(*pic, c.drawn_w + 10, c.H / 2), 0);
        }
        EXPECT_EQ(fixture::read_file(d / "overlay-size.json"),
                  "{\"w\": " + std::to_string(c.W) + ", \"h\": " + std::to_string(c.H) + "}");
    }
}

TEST(OverlayFit, EmptyLayersAndUndecodableBytes) {
    TempDir d;
    const auto faint = overlay_png(40, 20, 1);  // alpha 1 is invisible
    EXPECT_FALSE(tasks::fit_overlay_bytes_to_target(40, 20, faint, d / "layer.png", nullptr, false));
    EXPECT_FALSE(fs::exists(d / "layer.png"));
    // False means nothing visible, not that no file was written: with a folder and true passed,
    // the picture is still saved. Bytes that do not decode leave no file even with true.
    EXPECT_FALSE(tasks::fit_overlay_bytes_to_target(40, 20, faint, d / "overlay.png", &d.path(), true));
    EXPECT_TRUE(fs::exists(d / "overlay.png"));
    const std::vector<std::uint8_t> junk = {1, 2, 3};
    EXPECT_FALSE(tasks::fit_overlay_bytes_to_target(40, 20, junk, d / "x.png", nullptr, true));
    EXPECT_FALSE(fs::exists(d / "x.png"));
}

TEST(OverlayFit, FileInPlace) {
    TempDir d;
    codecs::write_rgb8_tiff(d / "input.tif", 200, 100, std::vector<std::uint8_t>(200 * 100 * 3, 9));
    const auto png = overlay_png(100, 50, 255);
    fixture::write_file(d / "overlay-a.png", std::string(png.begin(), png.end()));
    EXPECT_TRUE(tasks::fit_overlay_file_to_input(d.path(), d / "overlay-a.png", true));
    auto pic = codecs::decode_file(d / "overlay-a.png");
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->info.width, 200u);
    EXPECT_EQ(fixture::read_file(d / "overlay-size.json"), "{\"w\": 200, \"h\": 100}");
    EXPECT_FALSE(tasks::fit_overlay_file_to_input(d.path(), d / "missing.png", false));
}

TEST(Lanczos, ConstantStaysConstant) {
    std::vector<std::uint8_t> rgba(37 * 23 * 4, 77);
    for (auto [w, h] : {std::pair{80u, 50u}, {10u, 7u}, {37u, 23u}}) {
        auto out = codecs::resize_lanczos3(rgba, 37, 23, w, h);
        ASSERT_EQ(out.size(), std::size_t(w) * h * 4);
        for (auto v : out) ASSERT_EQ(v, 77);
    }
}

TEST(Lanczos, MatchesADirectSeparableSum) {
    // A reference in double precision: rows first, then columns, each output
    // sample the normalised kernel-weighted sum of its taps.
    const std::uint32_t w = 13, h = 9;
    std::vector<std::uint8_t> src(w * h * 4);
    std::uint32_t x = 12345;
    // Noise from a fixed seed, the same on each run; the unsigned product may wrap, and the shift
    // takes higher bits because the low ones of such a generator repeat soon.
    for (auto& v : src) v = std::uint8_t((x = x * 1103515245 + 12345) >> 16);
    auto kernel = [](double t) {
        auto sinc = [](double u) { return u == 0 ? 1.0 : std::sin(M_PI * u) / (M_PI * u); };
        return std::fabs(t) < 3 ? sinc(t) * sinc(t / 3) : 0.0;
    };
    // c is the output sample's centre in source coordinates, and shrinking widens the kernel so
    // that no stretch of the source is passed over. For 13 to 5 and o = 0, stretch is 2.6 and c is
    // 0.8, so the kernel reaches 7.8 samples to either side. Taps beyond the edge are left out and
    // the rest are divided by their sum.
    auto weights = [&](std::uint32_t in, std::uint32_t out, std::uint32_t o) {
        const double scale = double(out) / in, stretch = scale < 1 ? 1 / scale : 1;
        const double c = (o + 0.5) / scale - 0.5;
        std::vector<double> wt(in, 0.0);
        double sum = 0;
        for (std::uint32_t i = 0; i < in; ++i) sum += wt[i] = kernel((i - c) / stretch);
        for (auto& v : wt) v /= sum;
        return wt;
    };
    for (auto [ow, oh] : {std::pair{29u, 20u}, {5u, 4u}, {13u, 30u}}) {
        auto got = codecs::resize_lanczos3(src, w, h, ow, oh);
        for (std::uint32_t oy = 0; oy < oh; ++oy)
            for (std::uint32_t ox = 0; ox < ow; ++ox)
                for (int c = 0; c < 4; ++c) {
                    const auto wx = weights(w, ow, ox), wy = weights(h, oh, oy);
                    double v = 0;
                    for (std::uint32_t sy = 0; sy < h; ++sy)
                        for (std::uint32_t sx = 0; sx < w; ++sx) v += wy[sy] * wx[sx] * src[(sy * w + sx) * 4 + c];
                    // The kernel's negative lobes can push the sum below 0 or above 255, hence the
                    // clamp; the tolerance of one level leaves room for rounding.
                    const double want = std::min(255.0, std::max(0.0, std::round(v)));
                    ASSERT_NEAR(got[(oy * ow + ox) * 4 + c], want, 1.0) << ow << "x" << oh << " at " << ox << "," << oy;
                }
    }
}

TEST(StarLookup, OnlyOneJsonObjectPasses) {
    EXPECT_EQ(tasks::star_lookup_answer("  {\"ok\": true, \"n\": \"Rigel\"}\n"), "{\"ok\":true,\"n\":\"Rigel\"}");
    // Text before or after the object, a value that is no object and an empty answer get the same
    // refusal.
    for (const char* bad : {"", "warning\n{\"ok\":true}", "{\"ok\":true} trailing", "[1]", "{\"a\":1}{",
                            "{\"ok\":true});alert(1);({"})
        EXPECT_EQ(tasks::star_lookup_answer(bad), "{\"ok\":false}") << bad;
}

TEST(ScriptRuns, ThreadCapAndFormats) {
    // Half the processors, held between 4 and 16: 10 gives 5, 64 gives 16 and not 32, 4 gives 4
    // and not 2. An unknown count gives 4. A given text wins after trimming, and a blank one
    // counts as none.
    EXPECT_EQ(tasks::thread_cap(nullptr, 8), "4");
    EXPECT_EQ(tasks::thread_cap(nullptr, 10), "5");
    EXPECT_EQ(tasks::thread_cap(nullptr, 24), "12");
    EXPECT_EQ(tasks::thread_cap(nullptr, 64), "16");
    EXPECT_EQ(tasks::thread_cap(nullptr, 4), "4");
    EXPECT_EQ(tasks::thread_cap(nullptr, std::nullopt), "4");
    EXPECT_EQ(tasks::thread_cap(" 3 ", 64), "3");
    EXPECT_EQ(tasks::thread_cap("   ", 10), "5");
    EXPECT_EQ(tasks::annotated_format("picture.TIF"), "tiff");
    EXPECT_EQ(tasks::annotated_format("a.png"), "png");
    for (const char* p : {"a.jpg", "a.webp", "noext"}) EXPECT_EQ(tasks::annotated_format(p), "jpeg");
    auto spec = tasks::python_cmd({"x.py"});
    EXPECT_EQ(spec.args, std::vector<std::string>{"x.py"});
    ASSERT_EQ(spec.env.size(), 5u);
    EXPECT_EQ(spec.env[0], (std::pair<std::string, std::string>{"PYTHONDONTWRITEBYTECODE", "1"}));
}

TEST(ScriptRuns, PictureToInputKeepsQuotesInPaths) {
    TempDir d;
    // Both kinds of quote and a run of three, which could end a Python string if the path were
    // pasted into source text.
    const fs::path src = d / "it's a \"b\" '''.png";
    const auto png = overlay_png(30, 20, 255);
    fixture::write_file(src, std::string(png.begin(), png.end()));
    fixture::write_file(d / "job/exif-scale.json", "{\"scale_min_aspp\":1}");
    fixture::ScopedEnv off("QY_PERF_SOLVE_V2", "off");  // straight to the Python fallback
    ASSERT_TRUE(tasks::copy_frame_to_input_impl(d / "job", src, false));
    auto size = codecs::read_size(d / "job/input.tif", false);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 30u);
    EXPECT_FALSE(fs::exists(d / "job/exif-scale.json"));
}
