// The median star profile and its stamps, and the masked multiscale fill with the floor and the grain, on
// rendered frames against their truth.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "fdml/starmap/fill.hpp"
#include "fdml/starmap/profile.hpp"
#include "options.hpp"
#include "support/render.hpp"

namespace quillan::fdml::starmap {
namespace {

using Plane = std::vector<float>;

// Flat indices (y * width + x) of the pixels nearest the true star centres, in the order of
// f.stars, so cutting the list short keeps the first stars. A centre at x 12.6, y 3.2 in a
// 700-wide frame gives 3 * 700 + 13 = 2113. Each rounded centre must lie inside the frame, since
// nothing is clamped here.
std::vector<std::size_t> star_pixels(const render::Frame& f) {
    std::vector<std::size_t> out;
    for (const render::Star& s : f.stars)
        out.push_back(static_cast<std::size_t>(std::lround(s.y)) * f.width + static_cast<std::size_t>(std::lround(s.x)));
    return out;
}

// The radius at which the profile falls through one half, linearly between bins.
float half_radius(const StarProfile& p) {
    // Bin k stands for radius k / 2. The first bin at or below 0.5 ends the search, so with p[0]
    // above 0.5 the divisor is positive. With p[3] = 0.6 and p[4] = 0.4 the result is 0.5 * (3 +
    // 0.1 / 0.2) = 1.75.
    for (std::size_t k = 1; k < p.size(); ++k)
        if (p[k] <= 0.5f) return 0.5f * (static_cast<float>(k - 1) + (p[k - 1] - 0.5f) / (p[k - 1] - p[k]));
    // A profile that stays above one half gets the radius of bin 40, which fails the upper bound
    // in the test below.
    return 20.0f;
}

TEST(StarProfile, NoisyFramesGiveTheCleanProfile) {
    for (const render::Psf psf : {render::Psf::Gaussian, render::Psf::Moffat})
        for (const float fwhm : {2.0f, 4.0f, 6.0f}) {
            SCOPED_TRACE(fmt::format("{} fwhm {}", psf == render::Psf::Gaussian ? "gaussian" : "moffat", fwhm));
            render::Options o;
            o.width = 700;
            o.height = 700;
            o.stars = 200;
            o.psf = psf;
            o.fwhm = fwhm;
            o.seed = 17;
            o.peak_min = 0.1f;
            o.peak_max = 0.5f;
            o.edge = 22;
            o.noise = 0.003f;
            const render::Frame noisy = render::render(o);
            // Only the noise changes between the two renders, so the second profile can serve as
            // the reference for the first.
            o.noise = 1e-9f;
            const render::Frame clean = render::render(o);
            const auto pn = median_star_profile(noisy.planes[0], o.width, o.height, star_pixels(noisy));
            const auto pc = median_star_profile(clean.planes[0], o.width, o.height, star_pixels(clean));
            // Both results are dereferenced below, so a missing one has to end the test here.
            ASSERT_TRUE(pn && pc);
            EXPECT_EQ((*pn)[0], 1.0f);
            for (std::size_t k = 0; k < 41; ++k) {
                EXPECT_NEAR((*pn)[k], (*pc)[k], 0.03f) << "bin " << k;
                // The profile must not rise with the radius, otherwise the first crossing that
                // half_radius finds need not be the only one. Bin 0 has no inner neighbour to
                // compare with.
                if (k) EXPECT_LE((*pn)[k], (*pn)[k - 1]) << "bin " << k;
                if (k >= 36) EXPECT_EQ((*pn)[k], 0.0f);
            }
            // The half-maximum radius lies a little inside the PSF's: each bin holds the light of radii
            // up to half a pixel further out, and the smoothing in the logarithm rounds the core.
            const float r = half_radius(*pn), truth = fwhm / 2.0f;
            // The bounds are lopsided on purpose: for a FWHM of 4 the truth is 2, and radii from
            // 1.45 to 2.1 pass.
            EXPECT_LE(r, truth + 0.1f);
            EXPECT_GE(r, truth - 0.55f);
        }
}

TEST(StarProfile, TooFewStarsOrAFlatPlaneGiveNone) {
    render::Options o;
    o.width = 300;
    o.height = 300;
    o.stars = 40;
    o.peak_min = 0.2f;
    const render::Frame f = render::render(o);
    std::vector<std::size_t> stars = star_pixels(f);
    // Seven stars are refused and eight accepted, which pins the minimum count from both sides.
    stars.resize(7);
    EXPECT_FALSE(median_star_profile(f.planes[0], o.width, o.height, stars));
    // The list is built again because the first resize dropped all but seven entries.
    stars = star_pixels(f);
    stars.resize(8);
    EXPECT_TRUE(median_star_profile(f.planes[0], o.width, o.height, stars));
    // The full star list goes in here, so the refusal comes from the flat plane and not from the
    // count.
    EXPECT_FALSE(median_star_profile(Plane(300 * 300, 0.25f), 300, 300, star_pixels(f)));
    // The seeded sample gives the same profile on every run.
    options::STARFIX_MODE = 1;
    const auto a = median_star_profile(f.planes[0], o.width, o.height, star_pixels(f));
    const auto b = median_star_profile(f.planes[0], o.width, o.height, star_pixels(f));
    // The mode is a global, so it goes back to 0 before the ASSERT; a failure there leaves the
    // test at once and would otherwise carry the mode into later tests.
    options::STARFIX_MODE = 0;
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

TEST(StarStamps, EdgesBackgroundAndCentroid) {
    Plane p(10 * 10);
    // Each pixel holds its own index, so a stamp value tells which pixel it was read from: 33 is
    // row 3, column 3.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>(i);
    const Stamp s = stamp41(p, 10, 10, 3, 3);
    EXPECT_EQ(s[0], 0.0f);                     // clamped to the corner
    EXPECT_EQ(s[840], 33.0f);                  // the centre
    EXPECT_EQ(s[41 * 40 + 40], 99.0f);         // the far corner
    Stamp flat;
    flat.fill(2.0f);
    // A constant stamp has nothing above its background, so there is no light to weigh and the
    // centroid must be exactly zero, not NaN.
    EXPECT_EQ(stamp_background(flat), 2.0f);
    EXPECT_EQ(stamp_centroid(flat), (std::pair<float, float>{0.0f, 0.0f}));
    Stamp dot{};
    // The dot sits in row 20, two cells right of the centre cell (20, 20). The expected pair puts
    // the column offset second and counts two cells as 1.0.
    dot[41 * 20 + 22] = 5.0f;
    EXPECT_EQ(stamp_centroid(dot), (std::pair<float, float>{0.0f, 1.0f}));
}

TEST(MaskedFill, SinglePixelNoMaskAndEverythingMasked) {
    const std::size_t w = 40, h = 30;
    const Plane uniform(w * h, 0.37f);
    const std::span<const float> one[] = {uniform};
    std::vector<std::uint8_t> mask(w * h, 0);
    // With nothing masked the plane must come back bit for bit, hence the exact comparison.
    EXPECT_EQ(fill_masked_multiscale(one, w, h, mask)[0], uniform);
    mask[15 * w + 20] = 1;
    EXPECT_NEAR(fill_masked_multiscale(one, w, h, mask)[0][15 * w + 20], 0.37f, 1e-6f);
    // With every pixel masked there is no value left to spread, and the fill must give 0 rather
    // than the result of an empty average.
    const std::vector<std::uint8_t> all(w * h, 1);
    const auto filled = fill_masked_multiscale(one, w, h, all);
    for (const float v : filled[0]) ASSERT_EQ(v, 0.0f);
}

TEST(MaskedFill, StarDiscsOnANebulaComeBackAsTheBackground) {
    render::Options o;
    o.width = 512;
    o.height = 384;
    o.stars = 150;
    o.fwhm = 3.0f;
    o.nebula = 0.2f;
    o.gradient = 0.05f;
    o.colour = true;
    o.seed = 41;
    const render::Frame f = render::render(o);
    std::vector<std::uint8_t> mask(o.width * o.height, 0);
    for (const render::Star& s : f.stars) {
        // The disc grows with the logarithm of the amplitude: at FWHM 3 an amplitude of 0.02 gives
        // 6 + 2 ln 2, about 7.4 pixels, and 0.5 gives about 12.5.
        const float r = 2.0f * o.fwhm + 2.0f * std::log(1.0f + s.amplitude / 0.02f);
        for (std::size_t y = 0; y < o.height; ++y)
            for (std::size_t x = 0; x < o.width; ++x) {
                const float dx = static_cast<float>(x) - s.x, dy = static_cast<float>(y) - s.y;
                if (dx * dx + dy * dy <= r * r) mask[y * o.width + x] = 1;
            }
    }
    // A larger hole that the coarse passes fill.
    for (std::size_t y = 100; y < 160; ++y)
        for (std::size_t x = 300; x < 360; ++x) mask[y * o.width + x] = 1;
    // The truth under the mask is the background plus noise: fill the noisy star-free frame's holes.
    std::vector<Plane> sky(3);
    for (std::size_t p = 0; p < 3; ++p) sky[p] = f.background_planes[p];
    const std::span<const float> planes[] = {f.planes[0], f.planes[1], f.planes[2]};
    const Planes filled = fill_masked_multiscale(planes, o.width, o.height, mask);
    for (std::size_t p = 0; p < 3; ++p) {
        double se = 0;
        std::size_t n = 0;
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (!mask[i]) {
                // Pixels outside the mask must be passed through unchanged, so they are compared
                // exactly and kept out of the error sum.
                ASSERT_EQ(filled[p][i], f.planes[p][i]);
                continue;
            }
            const double e = filled[p][i] - sky[p][i];
            se += e * e;
            ++n;
        }
        // The root mean square error is taken over masked pixels only; n cannot be 0, as the
        // square hole alone masks 3600 of them.
        EXPECT_LT(std::sqrt(se / static_cast<double>(n)), 2.0 * o.noise) << "plane " << p;
    }
}

TEST(Grain, TemplateAndFloor) {
    const GrainTemplate a = grain_template(3, 300, 200), b = grain_template(3, 300, 200);
    // The size is asserted before the planes are indexed. Equal arguments must then give identical
    // planes, while the planes of one template must differ from each other.
    ASSERT_EQ(a.planes.size(), 3u);
    EXPECT_EQ(a.planes, b.planes);
    EXPECT_NE(a.planes[0], a.planes[1]);
    EXPECT_NEAR(a.std, 0.64f, 0.03f);
    double mean = 0;
    for (const float v : a.planes[2]) mean += v;
    // 60000 is the 300 x 200 pixels of one plane.
    EXPECT_NEAR(mean / 60000.0, 0.0, 0.01);

    const std::size_t w = 64, h = 48;
    const Plane p(w * h, 0.5f);
    Plane m(w * h, 0.0f);
    m[10 * w + 10] = 0.9f;
    const FloorAndGrain fg = floor_and_grain(p, p, p, m, w, h, 0.01f, true);
    ASSERT_EQ(fg.floor.size(), 3u);
    // The expected floor is 0.5 - 3 * 0.01 = 0.47 at every pixel, including the one where m is
    // 0.9.
    for (const float v : fg.floor[1]) ASSERT_NEAR(v, 0.47f, 1e-6f);
    ASSERT_TRUE(fg.grain);
    EXPECT_FALSE(floor_and_grain(p, p, p, m, w, h, 0.01f, false).grain);
}

}  // namespace
}  // namespace quillan::fdml::starmap
