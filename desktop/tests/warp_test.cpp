// The aligned layer's rendering: its errors, exact reproduction through an
// identity mesh, transparency where the layer does not reach, the 16-bit
// RGBA TIFF and identical pixels whatever the threading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <tbb/global_control.h>
#include <tiffio.h>

#include "align.hpp"
#include "codecs.hpp"
#include "fixtures.hpp"
#include "warp.hpp"

using namespace brevant;
using align::Vec2;
using fixture::TempDir;
namespace fs = std::filesystem;

namespace {

// The result members of a 1 x 1 mesh whose control points carry the layer
// frame through `map` (exact for affine maps).
Json result_for(align::Rect frame, auto&& map) {
    // The 16 control points are stored row by row at thirds of the frame: for a width of 300 the
    // columns lie at 0, 100, 200 and 300. Even spacing is what makes an affine map come out exact.
    align::Mesh m;
    m.frame = frame;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m.points.push_back(map(Vec2{frame.x + c * frame.w / 3, frame.y + r * frame.h / 3}));
    Json o = Json::object({{"status", "ok"}});
    align::put_mesh(o, m, frame);
    return o;
}

// An 8-bit RGB picture with a pattern in every channel.
fs::path write_rgb8(const fs::path& p, std::uint32_t w, std::uint32_t h) {
    // The width is widened to size_t first, so the product is not computed in 32 bits.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* q = px.data() + (static_cast<std::size_t>(y) * w + x) * 3;
            // The three formulas differ, so a shifted pixel or swapped channels would show. At x =
            // 1, y = 2 the values are 13, 3 and 15.
            q[0] = static_cast<std::uint8_t>((x * 7 + y * 3) & 255);
            q[1] = static_cast<std::uint8_t>((x * x + y) & 255);
            q[2] = static_cast<std::uint8_t>(((x ^ y) * 5) & 255);
        }
    // EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(codecs::write_rgb8_tiff(p, w, h, px));
    return p;
}

// The zeros remain for tags that the file lacks, so a missing one fails the comparison instead of
// leaving a random value.
struct Tiff16 {
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 0, spp = 0, extra_count = 0, extra = 0, compression = 0;
    std::vector<std::uint16_t> px;
};

Tiff16 read_back(const fs::path& p) {
    Tiff16 t;
    TIFF* tif = TIFFOpen(p.c_str(), "r");
    EXPECT_TRUE(tif);
    if (!tif) return t;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.h);
    TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &t.spp);
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &t.compression);
    std::uint16_t* ex = nullptr;
    // libtiff owns the array behind ex, so its first value is copied before TIFFClose.
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &t.extra_count, &ex) && ex) t.extra = ex[0];
    // Room is made for four 16-bit samples per pixel, whatever the tags say. The helper is
    // therefore meant for the output of warp::render, not for any TIFF.
    t.px.resize(static_cast<std::size_t>(t.w) * t.h * 4);
    for (std::uint32_t y = 0; y < t.h; ++y) TIFFReadScanline(tif, t.px.data() + static_cast<std::size_t>(y) * t.w * 4, y, 0);
    TIFFClose(tif);
    return t;
}

// The whole file is read as it is, so comparing two results covers header and tags as well as
// pixels.
std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(WarpRender, RefusalsNameTheirCause) {
    TempDir dir;
    const fs::path layer = write_rgb8(dir / "layer.tif", 40, 30);
    const Json ok = result_for({0, 0, 40, 30}, [](Vec2 p) { return p; });
    Json no_mesh = ok;
    no_mesh.erase("mesh");
    Json short_mesh = ok;
    // Index 15 is the last of the 16 points, which leaves a mesh that is present but incomplete.
    short_mesh["mesh"].erase(15);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // render reads it.
    std::ofstream(dir / "junk.tif") << "not a picture";
    struct Case {
        const char* what;
        fs::path source;
        Json result;
        std::uint32_t w, h;
        std::string want;
    } cases[] = {
        {"no mesh", layer, no_mesh, 40, 30, "The alignment came back without a warp."},
        {"one point short", layer, short_mesh, 40, 30, "The alignment came back without a warp."},
        {"zero width", layer, ok, 0, 1000, "The picture's size did not arrive."},
        {"impossible size", layer, ok, 4294967295u, 4294967295u, "could not build the aligned layer"},
    };
    // The last case asks for (2^32 - 1) squared pixels. At 8 bytes each the size does not fit in
    // 64 bits, and it has to come back as an error, not as a crash.
    for (const auto& c : cases) {
        const auto r = warp::render(c.source, c.result, c.w, c.h, dir / "aligned.tif");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.want) << c.what;
    }
    const auto unreadable = warp::render(dir / "junk.tif", ok, 40, 30, dir / "aligned.tif");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("The layer could not be read (")) << unreadable.error();
    // All the refusals so far named this output, and none may leave a file behind.
    EXPECT_FALSE(fs::exists(dir / "aligned.tif"));
    const auto no_folder = warp::render(layer, ok, 40, 30, dir / "missing" / "aligned.tif");
    ASSERT_FALSE(no_folder);
    EXPECT_TRUE(no_folder.error().starts_with((dir / "missing" / "aligned.tif").string() + ": "));
}

TEST(WarpRender, IdentityReproducesTheSourceAsSixteenBitRgba) {
    TempDir dir;
    const fs::path layer = write_rgb8(dir / "layer.tif", 61, 47);
    // The expected pixels come from the library's own reader, so the comparison below is about the
    // warp and not about decoding.
    const auto src = warp::read_rgba16(layer);
    ASSERT_TRUE(src);
    // The layer placed at (20, 10) of a larger output, unscaled.
    const Json r = result_for({20, 10, 61, 47}, [](Vec2 p) { return p; });
    ASSERT_TRUE(warp::render(layer, r, 100, 70, dir / "aligned.tif"));
    const Tiff16 t = read_back(dir / "aligned.tif");
    EXPECT_EQ(t.w, 100u);
    EXPECT_EQ(t.h, 70u);
    EXPECT_EQ(t.bits, 16);
    EXPECT_EQ(t.spp, 4);
    EXPECT_EQ(t.extra_count, 1);
    EXPECT_EQ(t.extra, EXTRASAMPLE_UNASSALPHA);
    EXPECT_EQ(t.compression, COMPRESSION_NONE);
    // Differences are counted and checked once, so a bad render gives one failure and not
    // thousands.
    std::size_t differ = 0;
    for (std::uint32_t y = 0; y < 70; ++y)
        for (std::uint32_t x = 0; x < 100; ++x) {
            const std::uint16_t* o = t.px.data() + (static_cast<std::size_t>(y) * 100 + x) * 4;
            // The layer covers columns 20 to 80 and rows 10 to 56, as 20 + 61 = 81 and 10 + 47 =
            // 57 are the first ones outside.
            const bool inside = x >= 20 && x < 81 && y >= 10 && y < 57;
            if (!inside) {
                // Outside the layer the alpha alone is checked.
                differ += o[3] != 0;
                continue;
            }
            const std::uint16_t* s = src->samples.data() + (static_cast<std::size_t>(y - 10) * 61 + (x - 20)) * 4;
            for (int c = 0; c < 4; ++c) differ += o[c] != s[c];
            // Widening by 257 maps 255 to 65535, the full range, so each widened value is a
            // multiple of 257.
            differ += s[0] % 257 != 0;  // 8-bit values widened by 257
        }
    EXPECT_EQ(differ, 0u);
}

TEST(WarpRender, OffTheOutputIsTransparentAndTinyFramesDraw) {
    TempDir dir;
    const fs::path layer = write_rgb8(dir / "layer.tif", 10, 10);
    // A shift of 5000 puts the layer far right of the 32-pixel output. That is not an error: the
    // picture is written with colour and alpha all zero.
    const Json away = result_for({0, 0, 10, 10}, [](Vec2 p) { return Vec2{p.x + 5000, p.y}; });
    ASSERT_TRUE(warp::render(layer, away, 32, 16, dir / "away.tif"));
    const Tiff16 t = read_back(dir / "away.tif");
    EXPECT_EQ(t.w, 32u);
    EXPECT_TRUE(std::all_of(t.px.begin(), t.px.end(), [](std::uint16_t v) { return v == 0; }));

    // A 10 x 10 frame is one cell of two triangles that cover it all.
    const Json here = result_for({0, 0, 10, 10}, [](Vec2 p) { return p; });
    ASSERT_TRUE(warp::render(layer, here, 10, 10, dir / "here.tif"));
    const Tiff16 h = read_back(dir / "here.tif");
    // Starting at 3 in steps of 4 visits the alpha samples. All must be fully opaque, including
    // those on the edges and along the line where the triangles meet.
    for (std::size_t i = 3; i < h.px.size(); i += 4) EXPECT_EQ(h.px[i], 65535) << i / 4;
}

TEST(WarpRender, SameBytesWhateverTheThreading) {
    TempDir dir;
    const fs::path layer = write_rgb8(dir / "layer.tif", 300, 200);
    const double a = 0.3, s = 1.07;
    // A turn of 0.3 radians with a scale of 1.07. The offsets 90 and 4 keep all four corners
    // inside 400 x 420 (x from about 27 to 397, y from 4 to about 303), which the area check at
    // the end needs.
    const Json r = result_for({0, 0, 300, 200}, [&](Vec2 p) {
        return Vec2{s * (std::cos(a) * p.x - std::sin(a) * p.y) + 90, s * (std::sin(a) * p.x + std::cos(a) * p.y) + 4};
    });
    std::vector<std::string> outs;
    for (const char* sw : {"1", "0"})
        for (const std::size_t threads : {1u, 8u}) {
            ::setenv("QY_PERF_HOST_V2", sw, 1);
            // The limit holds while this object lives, so each pass sets its own: four renders,
            // two switch values with 1 and 8 threads.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            const fs::path out = dir / (std::string("a") + sw + std::to_string(threads) + ".tif");
            ASSERT_TRUE(warp::render(layer, r, 400, 420, out));
            outs.push_back(bytes_of(out));
        }
    ::unsetenv("QY_PERF_HOST_V2");
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole files.
    for (const auto& o : outs) EXPECT_TRUE(o == outs[0]);
    const Tiff16 t = read_back(dir / "a11.tif");
    std::size_t covered = 0;
    for (std::size_t i = 3; i < t.px.size(); i += 4) covered += t.px[i] != 0;
    // The covered area should be 60000 * 1.07 * 1.07 = 68694 pixels. The tolerance of 1200 leaves
    // room for pixels on the slanted edges.
    EXPECT_NEAR(static_cast<double>(covered), 300 * 200 * s * s, 300 * 200 * 0.02);
}
