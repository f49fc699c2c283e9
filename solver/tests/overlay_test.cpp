// Drawing primitives, label texts and placement, the grid's steps and
// budgets, the grey preview and its stretch, and the marks on the overlay.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "output/export.hpp"
#include "output/overlay.hpp"
#include "picture_fixtures.hpp"
#include "common/platform.hpp"
#include "wcs_fixtures.hpp"

using namespace sorvenna;
using namespace sorvenna::overlay;
using wcs_fixtures::tan_solution;

namespace {

std::array<std::uint8_t, 3> rgb_at(const RgbCanvas& c, std::size_t x, std::size_t y) {
    const std::uint8_t* p = c.bytes.data() + 3 * (y * c.width + x);
    return {p[0], p[1], p[2]};
}

std::array<std::uint8_t, 4> rgba_at(const RgbaCanvas& c, std::size_t x, std::size_t y) {
    const std::uint8_t* p = c.bytes.data() + 4 * (y * c.width + x);
    return {p[0], p[1], p[2], p[3]};
}

RgbCanvas white(std::size_t w, std::size_t h) {
    RgbCanvas c = RgbCanvas::blank(w, h);
    std::fill(c.bytes.begin(), c.bytes.end(), 255);
    return c;
}

// Painted (non-transparent) pixels of an overlay canvas.
std::size_t painted(const RgbaCanvas& c) {
    std::size_t n = 0;
    for (std::size_t i = 3; i < c.bytes.size(); i += 4) n += c.bytes[i] != 0;
    return n;
}

}  // namespace

TEST(Drawing, BlendRules) {
    // A zero-length line samples its one pixel twice.
    RgbCanvas c = white(3, 3);
    draw_line_rgb(c, 1, 1, 1, 1, kGridColour, 0.85);
    EXPECT_EQ(rgb_at(c, 1, 1), (std::array<std::uint8_t, 3>{83, 220, 171}));
    RgbCanvas once = white(3, 3);
    blend_pixel_rgb(once, 1, 1, kGridColour, 0.85);
    EXPECT_EQ(rgb_at(once, 1, 1), (std::array<std::uint8_t, 3>{106, 225, 182}));

    RgbaCanvas a = RgbaCanvas::blank(2, 1);
    blend_pixel_rgba(a, 0, 0, kGridColour, 0.85);
    EXPECT_EQ(rgba_at(a, 0, 0), (std::array<std::uint8_t, 4>{80, 220, 170, 217}));
    blend_pixel_rgba(a, 0, 0, kGridColour, 0.85);
    EXPECT_EQ(rgba_at(a, 0, 0), (std::array<std::uint8_t, 4>{80, 220, 170, 249}));
    blend_pixel_rgba(a, 1, 0, kGridColour, 0.0);   // no alpha: untouched
    blend_pixel_rgba(a, 5, 0, kGridColour, 1.0);   // outside: nothing
    blend_pixel_rgba(a, -1, 0, kGridColour, 1.0);
    EXPECT_EQ(rgba_at(a, 1, 0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));

    // Lines partly or wholly off the canvas paint only their inside part.
    RgbaCanvas l = RgbaCanvas::blank(10, 10);
    draw_line_rgba(l, -5, 4, 14, 4, kGridColour, 1.0);
    EXPECT_EQ(painted(l), 10u);
    draw_line_rgba(l, -50, -5, 50, -5, kGridColour, 1.0);
    draw_line_rgba(l, 1e300, 0, -1e300, 0, kGridColour, 1.0);  // absurd length: no hang
    draw_line_rgba(l, std::nan(""), 0, 3, 3, kGridColour, 1.0);
    EXPECT_GE(painted(l), 10u);
    // A long line costs its visible part but keeps the exact sampling.
    RgbaCanvas far = RgbaCanvas::blank(10, 10), near = RgbaCanvas::blank(10, 10);
    draw_line_rgba(far, -1e9, 5, 1e9, 5.4, kGridColour, 1.0);
    EXPECT_EQ(painted(far), 10u);
    draw_line_rgba(near, 0, 2, 9, 2, kGridColour, 1.0);
    EXPECT_EQ(painted(near), 10u);
}

TEST(Drawing, GlyphRowsAndText) {
    const auto rows = [](char c) {
        const std::uint64_t g = glyph_rows(std::uint32_t(static_cast<unsigned char>(c)));
        std::vector<int> r;
        for (int i = 1; i <= 7; ++i) r.push_back(int(g >> (8 * i)) & 0xFF);
        return r;
    };
    const std::vector<std::pair<char, std::vector<int>>> table = {
        {' ', {0, 0, 0, 0, 0, 0, 0}},
        {'\'', {0x04, 0x04, 0x08, 0, 0, 0, 0}},
        {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}},
        {'-', {0, 0, 0, 0x1F, 0, 0, 0}},
        {'.', {0, 0, 0, 0, 0, 0x0C, 0x0C}},
        {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
        {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
        {'d', {0x01, 0x01, 0x0D, 0x13, 0x11, 0x13, 0x0D}},
        {'h', {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}},
        {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x15, 0x15}},
        {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}},
        {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}},
    };
    for (const auto& [c, want] : table) {
        EXPECT_EQ(rows(c), want) << c;
        EXPECT_EQ(glyph_rows(std::uint32_t(c)) & 1, 1u) << c;
    }
    // Exactly 67 code points have a glyph: space, apostrophe, + - ., 0-9, A-Z, a-z.
    int glyphs = 0;
    for (std::uint32_t cp = 0; cp < 200; ++cp) glyphs += int(glyph_rows(cp) & 1);
    EXPECT_EQ(glyphs, 67);
    for (char c : std::string("!\"#$%&()*,/:;<=>?@[\\]^_`")) EXPECT_EQ(glyph_rows(std::uint32_t(c)), 0u) << c;

    // "M31" at scale 2: cells of 10 x 14 at x0, x0 + 12, x0 + 24; opaque.
    RgbaCanvas t = RgbaCanvas::blank(60, 20);
    draw_text_rgba(t, 3.9, 2.7, "M31", 2, kLabelColour);
    std::size_t minx = 99, maxx = 0, miny = 99, maxy = 0;
    for (std::size_t y = 0; y < 20; ++y)
        for (std::size_t x = 0; x < 60; ++x)
            if (rgba_at(t, x, y)[3]) {
                EXPECT_EQ(rgba_at(t, x, y), (std::array<std::uint8_t, 4>{255, 220, 90, 255}));
                minx = std::min(minx, x), maxx = std::max(maxx, x), miny = std::min(miny, y), maxy = std::max(maxy, y);
            }
    EXPECT_EQ(minx, 3u);   // truncated start; M's left column
    EXPECT_EQ(maxx, 3u + 24 + 7);  // the "1" ends in its fourth column
    EXPECT_EQ(miny, 2u);
    EXPECT_EQ(maxy, 2u + 13);
    // An accented letter and a degree sign leave blank cells of the full advance.
    RgbaCanvas u = RgbaCanvas::blank(60, 10), v = RgbaCanvas::blank(60, 10);
    draw_text_rgba(u, 0, 0, "\xC3\xA9\xC2\xB0" "1", 1, kLabelColour);
    draw_text_rgba(v, 12, 0, "1", 1, kLabelColour);
    EXPECT_EQ(u.bytes, v.bytes);
}

TEST(Drawing, LabelTexts) {
    const std::vector<std::tuple<double, double, std::string>> dec = {
        {29.5, 0.5, "+29d30'"}, {-0.0833333333, 1.0 / 12, "-0d05'"}, {-0.25, 0.25, "-0d15'"},
        {45, 15, "+45d"},       {-15.4, 5, "-15d"},                   {0.0, 1, "+0d"},
        {-0.0, 0.5, "+0d00'"},  {29.9999999, 1.0 / 12, "+30d00'"},
    };
    for (const auto& [v, step, want] : dec) EXPECT_EQ(dec_label(v, step), want) << v;
    const std::vector<std::tuple<double, double, std::string>> ra = {
        {82.5, 7.5, "5h30m"},    {-15, 15, "23h"},        {75, 30, "5h"},
        {83.0416667, 0.125, "5h32m10s"}, {89.9999999, 0.5, "6h00m"}, {359.99999999, 0.5, "0h00m"},
    };
    for (const auto& [v, step, want] : ra) EXPECT_EQ(ra_label(v, step), want) << v;
}

TEST(Drawing, LabelPlacement) {
    // The first place: right of the mark, above its centre; box grown by 4.
    RgbaCanvas c = RgbaCanvas::blank(200, 100);
    LabelContext ctx{2, {}};
    ASSERT_TRUE(place_label_rgba(c, ctx, "M31", 100, 50, 10, kMessierColour));
    ASSERT_EQ(ctx.boxes.size(), 1u);
    const LabelBox b = ctx.boxes[0];
    EXPECT_EQ(b.x0, 100 + 10 + 4 - 4);
    EXPECT_EQ(b.x1, 100 + 10 + 4 + 36 + 4);  // W = 36
    EXPECT_EQ(b.y0, 50 - 16 - 2 - 4);        // H = 16
    EXPECT_EQ(b.y1, 50 - 2 + 4);
    // The same mark again: below would come within 8 px, so left, then under.
    ASSERT_TRUE(place_label_rgba(c, ctx, "M31", 100, 50, 10, kMessierColour));
    EXPECT_EQ(ctx.boxes[1].x1, 100 - 10 - 4 + 4);
    ASSERT_TRUE(place_label_rgba(c, ctx, "M31", 100, 50, 10, kMessierColour));
    EXPECT_EQ(ctx.boxes[2].y0, 50 + 10 + 4 - 4);
    EXPECT_EQ(ctx.boxes[2].x0, 100 - 18 - 4);

    // A 30-character name is measured as its first 24 characters.
    RgbaCanvas wide = RgbaCanvas::blank(400, 100);
    LabelContext one{1, {}};
    ASSERT_TRUE(place_label_rgba(wide, one, std::string(30, 'A'), 20, 50, 6, kNgcColour));
    EXPECT_EQ(one.boxes[0].x1 - one.boxes[0].x0, 6 * 24 + 8);

    // No room at scale 2 near the margin: scale 1 is tried before dropping.
    RgbaCanvas small = RgbaCanvas::blank(40, 30);
    LabelContext tight{2, {}};
    ASSERT_TRUE(place_label_rgba(small, tight, "M1", 8, 15, 6, kMessierColour));
    EXPECT_EQ(tight.boxes[0].x1 - tight.boxes[0].x0, 12 + 8);  // scale 1
    LabelContext none{2, {}};
    EXPECT_FALSE(place_label_rgba(small, none, "NGC 1234567890", 8, 15, 6, kNgcColour));
    EXPECT_TRUE(none.boxes.empty());

    // A name that crosses the edge at all four places and every scale, but
    // fits the canvas: moved inward, whole.
    RgbaCanvas narrow = RgbaCanvas::blank(130, 60);
    LabelContext in{1, {}};
    ASSERT_TRUE(place_label_rgba(narrow, in, "De Mairans Nebula M43", 100, 30, 6, kMessierColour));
    EXPECT_EQ(in.boxes[0].x1, 130 - 2 + 4);
    EXPECT_EQ(in.boxes[0].x1 - in.boxes[0].x0, 6 * 21 + 8);
}

TEST(Grid, StepsAndBudgets) {
    struct StepCase {
        double field, dec0, dec_step, ra_step;
    };
    const std::vector<StepCase> steps = {
        {3, 0, 0.5, 0.5},
        {60, 0, 15, 15},
        {0.1, 0, 1.0 / 30, 1.0 / 60},
        {189.08, 0, 45, 45},
        {3, 60, 0.5, 1.0},  // Dra = 6: 1.25 fits (4.8)
    };
    for (const auto& c : steps) {
        const GridSteps g = grid_steps(c.field, c.dec0);
        EXPECT_DOUBLE_EQ(g.dec, c.dec_step) << c.field;
        if (c.dec0 == 0) EXPECT_DOUBLE_EQ(g.ra, c.ra_step) << c.field;
    }
    EXPECT_DOUBLE_EQ(grid_steps(3, 60).ra, 1.25);
    EXPECT_DOUBLE_EQ(grid_steps(0, 0).dec, 1.0 / 30);

    const std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> budgets = {
        {1000, 700, 16, 49}, {2000, 1333, 63, 186}, {6000, 4000, 144, 420}, {100, 100, 12, 35}};
    for (const auto& [w, h, stars, objects] : budgets) {
        const LabelBudget b = label_budget(w, h);
        EXPECT_EQ(b.stars, stars) << w << "x" << h;
        EXPECT_EQ(b.objects, objects) << w << "x" << h;
    }
    solver::Solution normal = tan_solution(10, 20, 10, 1000, 1000);
    EXPECT_NEAR(field_diameter_deg(normal, 1000, 1000), 1000 * std::sqrt(2.0) * 10 / 3600, 0.01);
}

TEST(Grid, OverlayMarksWithAndWithoutLabels) {
    // The Pleiades field: M45 and named stars in view.
    const std::uint64_t w = 1399, h = 900;
    const solver::Solution s = tan_solution(56.75, 24.12, 9, w, h);
    RgbaCanvas bare = RgbaCanvas::blank(w, h), full = RgbaCanvas::blank(w, h);
    draw_sky_marks(MarkSurface{nullptr, &bare}, 1, 1, w, h, s, false);
    draw_sky_marks(MarkSurface{nullptr, &full}, 1, 1, w, h, s, true);
    std::size_t catalogue = 0, grid = 0;
    for (std::size_t i = 0; i < bare.bytes.size(); i += 4) {
        const std::array<std::uint8_t, 4> pb{bare.bytes[i], bare.bytes[i + 1], bare.bytes[i + 2], bare.bytes[i + 3]};
        // Without labels only grid lines (their colour), coordinate labels and the cross (label colour).
        if (pb[3] == 0) continue;
        const PackedRgb colour = rgb(pb[0], pb[1], pb[2]);
        EXPECT_TRUE(colour == kGridColour || colour == kLabelColour) << fmt::format("{:06x}", colour);
        ++grid;
    }
    for (std::size_t i = 0; i < full.bytes.size(); i += 4) {
        const PackedRgb colour = rgb(full.bytes[i], full.bytes[i + 1], full.bytes[i + 2]);
        catalogue += full.bytes[i + 3] && (colour == kMessierColour || colour == kStarColour);
    }
    EXPECT_GT(grid, 2000u);
    EXPECT_GT(catalogue, 50u);
    // The centre cross at (W / 2, H / 2): its arms, not its middle.
    EXPECT_EQ(rgba_at(bare, 699 + 5, 450)[3], 255);  // W / 2 = 699.5 rounds to 700
    EXPECT_EQ(rgba_at(bare, 700, 450 - 5), (std::array<std::uint8_t, 4>{255, 220, 90, 255}));
}

TEST(Grid, CatalogueLabelsStartAtScale2From1400Pixels) {
    // Same field and scale, one pixel wider: the star labels start at text
    // scale 2, so their glyphs cover about four times the pixels.
    const auto label_pixels = [](std::uint64_t w) {
        const solver::Solution s = tan_solution(56.75, 24.12, 9, w, 900);
        RgbaCanvas c = RgbaCanvas::blank(w, 900), bare = RgbaCanvas::blank(w, 900);
        draw_sky_marks(MarkSurface{nullptr, &c}, 1, 1, w, 900, s, true);
        draw_sky_marks(MarkSurface{nullptr, &bare}, 1, 1, w, 900, s, false);
        std::size_t n = 0;
        for (std::size_t i = 0; i < c.bytes.size(); i += 4)
            n += c.bytes[i + 3] == 255 && bare.bytes[i + 3] == 0 &&
                 rgb(c.bytes[i], c.bytes[i + 1], c.bytes[i + 2]) == kStarColour;
        return n;
    };
    const std::size_t narrow = label_pixels(1399), wide = label_pixels(1400);
    EXPECT_GT(narrow, 100u);
    EXPECT_GT(double(wide), 2.5 * double(narrow)) << narrow << " " << wide;
}

// The fields of the five samples (centre and scale), at their own size and
// at twice it (labels at text scale 2): the labels drawn, coordinate labels
// included, keep their 8 px apart and stay whole on the picture.
TEST(Grid, NoLabelCoversAnotherOnTheSampleFields) {
    struct Field {
        const char* name;
        double ra, dec, scale;
    };
    for (const Field& f : {Field{"m31", 10.70687, 41.17509, 9.948}, Field{"m33", 23.48308, 30.66228, 4.532},
                           Field{"m42", 84.27267, -5.72832, 11.319}, Field{"pleiades", 56.66012, 24.11615, 5.303},
                           Field{"n7000", 314.0725, 44.05333, 14.68}}) {
        for (const std::uint64_t size : {1024u, 2048u}) {
            const solver::Solution s = tan_solution(f.ra, f.dec, f.scale * 1024 / double(size), size, size);
            RgbaCanvas c = RgbaCanvas::blank(size, size);
            const std::vector<LabelBox> boxes = draw_sky_marks(MarkSurface{nullptr, &c}, 1, 1, size, size, s, true);
            const std::vector<LabelBox> grid = draw_sky_marks(MarkSurface{nullptr, &c}, 1, 1, size, size, s, false);
            const std::string where = fmt::format("{} at {} px", f.name, size);
            EXPECT_GE(grid.size(), 4u) << where;
            EXPECT_GT(boxes.size(), grid.size() + 2) << where;
            for (std::size_t i = 0; i < boxes.size(); ++i) {
                const LabelBox& a = boxes[i];
                EXPECT_TRUE(a.x0 >= -2 && a.y0 >= -2 && a.x1 <= double(size) + 2 && a.y1 <= double(size) + 2)
                    << where << ": a label is cut at " << a.x0 << "," << a.y0;
                for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                    const LabelBox& b = boxes[j];
                    EXPECT_FALSE(a.x1 > b.x0 && b.x1 > a.x0 && a.y1 > b.y0 && b.y1 > a.y0)
                        << where << ": labels " << i << " and " << j << " overlap at " << a.x0 << "," << a.y0 << " / "
                        << b.x0 << "," << b.y0;
                }
            }
        }
    }
}

TEST(GreyPreview, ReductionAndStretch) {
    // 6000 x 4000 at grid size 2800: k = 3, 2000 x 1333.
    image::LumaImage big;
    big.width = 6000;
    big.height = 4000;
    big.data.assign(big.width * big.height, 1.0f);
    const GreyPreview g = grey_preview(big, 2800);
    EXPECT_EQ(g.k, 3u);
    EXPECT_EQ(g.width, 2000u);
    EXPECT_EQ(g.height, 1333u);
    EXPECT_EQ(g.bytes.size(), 2000u * 1333);
    // A grid size of 0 works as 1; of 100 reduces by ceil(max / 100).
    image::LumaImage small;
    small.width = 5;
    small.height = 3;
    small.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(grey_preview(small, 0).k, 5u);
    EXPECT_EQ(grey_preview(small, 100).k, 1u);
    // Block means over finite samples only; NaN-only blocks are 0 before the stretch.
    image::LumaImage blocks;
    blocks.width = 4;
    blocks.height = 2;
    blocks.data = {1, NAN, 5, 5, 3, INFINITY, 5, 5};
    const GreyPreview b = grey_preview(blocks, 2);
    ASSERT_EQ(b.bytes.size(), 2u);
    EXPECT_EQ(b.bytes[0], 0);    // mean 2: the lower value
    EXPECT_EQ(b.bytes[1], 255);  // mean 5

    std::vector<float> ramp(1000);
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    const auto r = stretch_to_u8(ramp);
    EXPECT_EQ(r[500], 190);
    EXPECT_EQ(r[3], 0);
    EXPECT_EQ(r[998], 255);
    EXPECT_EQ(stretch_to_u8(std::vector<float>(9, 4.0f)), std::vector<std::uint8_t>(9, 0));
    EXPECT_EQ(stretch_to_u8(std::vector<float>(4, NAN)), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(stretch_to_u8(std::vector<float>{NAN, 2.0f, NAN}), std::vector<std::uint8_t>(3, 0));
    EXPECT_EQ(stretch_to_u8(std::vector<float>{0, 1, INFINITY, -INFINITY}),
              (std::vector<std::uint8_t>{0, 255, 255, 0}));
}

TEST(GridBackground, ConverterSizeAndFallbacks) {
    picture_test::Folder dir;
    // A converter that records its arguments and refuses: the grey route follows.
    const std::string log = dir / "args.txt";
    const std::string fake = dir / "fake-convert";
    picture_test::write_file(fake, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\necho ' bad input ' >&2\nexit 1\n", log));
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    const char* old = std::getenv("SORVENNA_CONVERTER");
    const std::string saved = old ? old : "";
    ::setenv("SORVENNA_CONVERTER", fake.c_str(), 1);
    image::LumaImage p;
    p.width = 600;
    p.height = 400;
    p.data.assign(p.width * p.height, 0.5f);
    const std::string input = dir / "in.fits";
    picture_test::write_file(input, std::string(3000, ' '));
    const Background bg = grid_background(p, 100, input);
    const auto via = rgb_picture_via_sips(input, 100);
    if (old) ::setenv("SORVENNA_CONVERTER", saved.c_str(), 1);
    else ::unsetenv("SORVENNA_CONVERTER");
    EXPECT_EQ(bg.sx, 6.0);
    EXPECT_EQ(bg.canvas.width, 100u);
    EXPECT_EQ(bg.canvas.height, 66u);
    ASSERT_FALSE(via);
    EXPECT_EQ(via.error(), "sorvenna-convert color conversion failed: bad input");
    const std::string args(reinterpret_cast<const char*>(picture_test::read_file(log).data()),
                           picture_test::read_file(log).size());
    EXPECT_NE(args.find("-Z 256 -s format tiff " + input + " --out "), std::string::npos) << args;
    EXPECT_NE(args.find("/sorvenna_color_"), std::string::npos);
}

TEST(GridBackground, ColourFromTheFileOrItsEmbeddedJpeg) {
    // A colour picture through the converter, and a raw-like container that
    // only holds one through its embedded JPEG (noise, so that it passes
    // 200000 bytes at quality 100); one whose JPEG is too small gives grey.
    picture_test::use_built_converter();
    picture_test::Folder dir;
    const std::uint32_t w = 600, h = 400;
    std::vector<std::uint8_t> px(std::size_t(3) * w * h);
    std::uint32_t seed = 7;
    for (auto& b : px) b = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    const std::string tif = dir / "c.tif";
    ASSERT_TRUE(write_tiff_rgb8(tif, w, h, px));
    image::LumaImage luma;
    luma.width = w;
    luma.height = h;
    luma.data.assign(std::size_t(w) * h, 0.5f);
    Background direct = grid_background(luma, 300, tif);
    EXPECT_EQ(direct.canvas.width, 300u);
    EXPECT_EQ(direct.canvas.height, 200u);
    EXPECT_DOUBLE_EQ(direct.sx, 2.0);

    const auto container = [&](int quality) {
        const std::string jpg = dir / fmt::format("q{}.jpg", quality);
        auto r = platform::run_tool({std::getenv("SORVENNA_CONVERTER"), "-s", "format", "jpeg", "-s", "formatOptions",
                                     std::to_string(quality), tif, "--out", jpg},
                                    std::chrono::milliseconds(60000));
        EXPECT_TRUE(r && r->exit_status == 0);
        const picture_test::Bytes body = picture_test::read_file(jpg);
        picture_test::Bytes file(4096, 0x11);  // not a picture the converter reads
        file.insert(file.end(), body.begin(), body.end());
        file.insert(file.end(), 512, 0x22);
        const std::string raw = dir / fmt::format("q{}.raw", quality);
        picture_test::write_file(raw, file);
        return std::pair{raw, body.size()};
    };
    const auto [big, big_size] = container(100);
    ASSERT_GE(big_size, 200000u);
    const Background embedded = grid_background(luma, 300, big);
    EXPECT_EQ(embedded.canvas.width, 300u);
    EXPECT_GT(std::abs(int(embedded.canvas.bytes[0]) - int(embedded.canvas.bytes[1])) +
                  std::abs(int(embedded.canvas.bytes[3]) - int(embedded.canvas.bytes[4])),
              0);  // colour
    const auto [small, small_size] = container(20);
    ASSERT_LT(small_size, 200000u);
    const Background grey = grid_background(luma, 300, small);
    EXPECT_EQ(grey.sx, 2.0);  // k = ceil(600 / 300)
    EXPECT_EQ(grey.canvas.bytes[0], grey.canvas.bytes[1]);
}
