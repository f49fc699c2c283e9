// The arch solver's image side: binning, the percentile stretch, the band
// search and the two star detectors, on small rendered frames.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "arch_solve/band.hpp"

namespace {

using namespace sorvenna;
using arch_solve::ArchBand;

struct Star {
    double x, y, amp, sigma = 1.2;
};

// A w x h frame: sky glow with Gaussian noise, an optional Milky-Way arch
// (a band of `band_amp` along y = apex_y + drop ((x - apex_x) / (0.38 w))^2,
// about h/12 thick), dark ground below `ground_row` and Gaussian stars.
struct Render {
    std::size_t w = 0, h = 0;
    double background = 0.1, noise = 0.004;
    double band_amp = 0, apex_x = 0, apex_y = 0, drop = 0;
    double ground_row = 1e9;
    double ground_lights = 0;  // share of ground pixels lit at 0.2
    std::vector<Star> stars;
    unsigned seed = 7;

    std::vector<float> plane() const {
        std::vector<float> p(w * h);
        std::mt19937 rng(seed);
        std::normal_distribution<double> nz(0, noise);
        const double thick = double(h) / 12;
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                double v = background + nz(rng);
                if (band_amp > 0) {
                    const double u = (double(x) - apex_x) / (0.38 * double(w));
                    const double d = (double(y) - (apex_y + drop * u * u)) / thick;
                    v += band_amp * std::exp(-0.5 * d * d);
                }
                if (double(y) > ground_row)
                    v = double(x * 7919 + y * 104729) / 1000.0 - std::floor(double(x * 7919 + y * 104729) / 1000.0) <
                                ground_lights
                            ? 0.2
                            : 0.02 + nz(rng) * 0.25;
                p[y * w + x] = float(v);
            }
        for (const Star& s : stars) {
            const long r = long(std::ceil(4 * s.sigma));
            for (long dy = -r; dy <= r; ++dy)
                for (long dx = -r; dx <= r; ++dx) {
                    const long x = long(std::lround(s.x)) + dx, y = long(std::lround(s.y)) + dy;
                    if (x < 0 || y < 0 || x >= long(w) || y >= long(h)) continue;
                    const double ex = double(x) - s.x, ey = double(y) - s.y;
                    p[std::size_t(y) * w + std::size_t(x)] +=
                        float(s.amp * std::exp(-(ex * ex + ey * ey) / (2 * s.sigma * s.sigma)));
                }
        }
        return p;
    }
};

TEST(ArchBinBlocks, FactorAndSize) {
    struct Case {
        std::size_t w, h, bw, bh;
        double factor;
    };
    const Case cases[] = {
        {3200, 2000, 1600, 1000, 2},  // exactly twice the target side
        {3201, 2000, 1067, 666, 3},   // one column more needs a factor of 3
        {1600, 900, 1600, 900, 1},    // small enough: a copy
    };
    for (const Case& c : cases) {
        std::vector<float> p(c.w * c.h, 1.0f);
        const auto b = arch_solve::bin_blocks(p, p.size(), c.w, c.h);
        EXPECT_EQ(b.width, c.bw) << c.w;
        EXPECT_EQ(b.height, c.bh) << c.w;
        EXPECT_EQ(b.factor, c.factor) << c.w;
        ASSERT_EQ(b.data.size(), c.bw * c.bh);
        EXPECT_FLOAT_EQ(b.data[0], 1.0f);
        EXPECT_FLOAT_EQ(b.data.back(), 1.0f);
    }
}

TEST(ArchStretch, LevelsDarknessAndBlanks) {
    // Fewer than 16 finite samples leave the plane as it is.
    std::vector<float> sparse(100, std::numeric_limits<float>::quiet_NaN());
    for (int i = 0; i < 15; ++i) sparse[std::size_t(i) * 6] = float(i);
    const auto before = sparse;
    arch_solve::percentile_stretch(sparse, sparse.size(), 99, 100, 0.45f);
    for (std::size_t i = 0; i < sparse.size(); ++i)
        EXPECT_TRUE(sparse[i] == before[i] || (std::isnan(sparse[i]) && std::isnan(before[i])));

    // A ramp 0..999: a bright frame (median half way up) stays linear even
    // though a power is asked for; values run 0 at the 1st percentile to 1 at
    // the 99th, clamped to 1.5.
    std::vector<float> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
    auto lin = ramp;
    arch_solve::percentile_stretch(lin, lin.size(), 99, 100, 0.45f);
    EXPECT_FLOAT_EQ(lin[10], 0.0f);
    EXPECT_NEAR(lin[500], 490.0 / 980.0, 1e-6);
    EXPECT_FLOAT_EQ(lin[999], std::min(989.0f / 980.0f, 1.5f));

    // A dark frame (most values near the floor, a few bright) takes the power.
    std::vector<float> dark(2000, 0.0f);
    for (std::size_t i = 0; i < dark.size(); ++i) dark[i] = float(i % 100 == 0 ? 100 : (i % 7));
    auto dk = dark;
    arch_solve::percentile_stretch(dk, dk.size(), 99, 100, 0.45f);
    // low = 0 and high = 100 (the 99th percentile): 3 maps to 0.03^0.45.
    EXPECT_NEAR(dk[3], std::pow(0.03, 0.45), 1e-5);

    // The filled variant: same levels, blanks become 0, NaN never survives.
    auto holes = ramp;
    holes[0] = std::numeric_limits<float>::quiet_NaN();
    holes[500] = std::numeric_limits<float>::infinity();
    auto plain = holes;
    arch_solve::percentile_stretch(plain, plain.size(), 99, 100, 0.45f);
    arch_solve::percentile_stretch_filled(holes, holes.size(), 99, 100, 0.45f);
    EXPECT_TRUE(std::isnan(plain[0]));
    EXPECT_EQ(holes[0], 0.0f);
    EXPECT_EQ(holes[500], 0.0f);
    EXPECT_EQ(holes[700], plain[700]);
}

TEST(ArchGaussianBlur, KeepsLevelsAndMass) {
    std::vector<float> flat(50 * 40, 2.0f);
    const auto b = arch_solve::gaussian_blur(flat, 50, 40, 3.0);
    for (float v : b) EXPECT_NEAR(v, 2.0f, 1e-5);
    std::vector<float> dot(41 * 41, 0.0f);
    dot[20 * 41 + 20] = 1;
    const auto g = arch_solve::gaussian_blur(dot, 41, 41, 2.0);
    double sum = 0;
    for (float v : g) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_NEAR(g[20 * 41 + 22] / g[20 * 41 + 20], std::exp(-4.0 / 8.0), 1e-4);
    EXPECT_EQ(g[20 * 41 + 21], g[21 * 41 + 20]);  // rows and columns alike
}

Render arch_frame() {
    Render r;
    r.w = 1600;
    r.h = 900;
    r.band_amp = 0.12;
    r.apex_x = 820;
    r.apex_y = 200;
    r.drop = 260;
    r.ground_row = 640;
    return r;
}

TEST(ArchBand, FindsTheArchAndIgnoresBlanks) {
    const Render r = arch_frame();
    const auto p = r.plane();
    const ArchBand band = arch_solve::find_band(p, r.w, r.h);
    ASSERT_TRUE(std::isfinite(band.mw_sc));
    EXPECT_GT(band.mw_sc, 0.0);
    EXPECT_NEAR(band.apex_x, r.apex_x, 0.05 * double(r.w));
    EXPECT_NEAR(band.apex_y, r.apex_y, 0.06 * double(r.h));
    EXPECT_GE(band.y_sky, 0.58);
    EXPECT_LE(band.y_sky, 0.74);

    // A blank border and blank specks (a stitched panorama's edges) change
    // nothing much: the blurs never carry them across the copy.
    auto holes = p;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t y = 0; y < r.h; ++y)
        for (std::size_t x = 0; x < 12; ++x) holes[y * r.w + x] = holes[y * r.w + r.w - 1 - x] = nan;
    for (std::size_t k = 0; k < 40; ++k) holes[(100 + 13 * k) * r.w + 300 + 31 * k] = nan;
    const ArchBand b2 = arch_solve::find_band(holes, r.w, r.h);
    ASSERT_TRUE(std::isfinite(b2.mw_sc));
    EXPECT_NEAR(b2.apex_x, band.apex_x, 0.03 * double(r.w));
    EXPECT_NEAR(b2.apex_y, band.apex_y, 0.03 * double(r.h));

    // A plane shorter than the frame, or an empty frame, gives the start values.
    const ArchBand none = arch_solve::find_band(std::span(p).first(100), r.w, r.h);
    EXPECT_TRUE(std::isinf(none.mw_sc) && none.mw_sc < 0);
    EXPECT_EQ(none.apex_x, double(r.w) / 2);
}

TEST(ArchDetect, CleanAndSnrStarsAboveTheHorizon) {
    Render r;
    r.w = 720;
    r.h = 560;
    r.ground_row = 400;
    r.noise = 0.002;
    r.ground_lights = 0.01;  // lifts the 99.9th percentile above the noise
    // A lattice of isolated stars over the whole frame, one close pair, and a
    // star on the ground.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) r.stars.push_back({100.3 + 140 * i, 60.6 + 90 * j, 0.1});
    r.stars.push_back({300.0, 370.0, 0.1});  // pair: a 62 % neighbour 8 px away
    r.stars.push_back({308.0, 370.0, 0.062});
    r.stars.push_back({600.0, 396.0, 0.1});  // sky, but below the search line (row 392)
    const auto p = r.plane();
    const double y_sky = 0.70;
    const auto d = arch_solve::detect_arch_stars(p, r.w, r.h, y_sky);
    auto near = [](const std::vector<detect::DetectedStar>& list, double x, double y, double tol) {
        for (const auto& s : list)
            if (std::hypot(s.x - x, s.y - y) < tol) return true;
        return false;
    };
    EXPECT_FALSE(near(d.snr, 600, 396, 5));
    EXPECT_FALSE(near(d.clean, 600, 396, 5));
    int found = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const bool c = near(d.clean, 100.3 + 140 * i, 60.6 + 90 * j, 0.5);
            const bool s = near(d.snr, 100.3 + 140 * i, 60.6 + 90 * j, 0.5);
            found += c && s;
        }
    EXPECT_EQ(found, 16);
    EXPECT_FALSE(near(d.clean, 300, 370, 3));  // its neighbour sits on the inner ring
    EXPECT_TRUE(near(d.snr, 300, 370, 1.5));
    const double ys = std::trunc(double(r.h) * y_sky);
    for (const auto& s : d.clean) EXPECT_LT(s.y, ys);
    for (const auto& s : d.snr) EXPECT_LT(s.y, ys);
    for (std::size_t k = 1; k < d.snr.size(); ++k) EXPECT_GE(d.snr[k - 1].flux, d.snr[k].flux);

    // Blank border columns and specks (a stitched panorama) blind nothing:
    // the same lattice is found, every position finite.
    auto holes = p;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t y = 0; y < r.h; ++y)
        for (std::size_t x = 0; x < 10; ++x) holes[y * r.w + x] = holes[y * r.w + r.w - 1 - x] = nan;
    for (std::size_t k = 0; k < 20; ++k) holes[(40 + 15 * k) * r.w + 170 + 23 * k] = nan;
    const auto dh = arch_solve::detect_arch_stars(holes, r.w, r.h, y_sky);
    int kept = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) kept += near(dh.clean, 100.3 + 140 * i, 60.6 + 90 * j, 0.5);
    EXPECT_EQ(kept, 16);
    for (const auto& s : dh.snr) EXPECT_TRUE(std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.flux));

    // Too small a frame or too short a plane detects nothing.
    EXPECT_TRUE(arch_solve::detect_arch_stars(std::span(p).first(1000), r.w, r.h, y_sky).snr.empty());
    EXPECT_TRUE(arch_solve::detect_arch_stars(p, 63, 63, y_sky).snr.empty());
}

TEST(ArchDetect, BinnedPeaksReportedInFramePixels) {
    // 3200 x 128 bins by 2: a star centred on binned pixel (100, 30) covers
    // frame pixels 200..201 x 60..61 and is reported at (200.5, 60.5).
    Render r;
    r.w = 3200;
    r.h = 128;
    r.stars.push_back({200.5, 60.5, 0.012, 2.0});
    r.stars.push_back({1000.5, 40.5, 0.012, 2.0});
    const auto p = r.plane();
    const auto d = arch_solve::detect_arch_stars(p, r.w, r.h, 0.74);
    ASSERT_FALSE(d.snr.empty());
    bool hit = false;
    for (const auto& s : d.snr) hit |= std::hypot(s.x - 200.5, s.y - 60.5) < 0.3;
    EXPECT_TRUE(hit);
}

}  // namespace
