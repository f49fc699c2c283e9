// The star maps' kernels: the exact element rules on small planes, and detection, the FWHM probe and the
// per-cell FWHM on rendered frames against their truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "fdml/dbpipe.hpp"
#include "fdml/imgops.hpp"
#include "fdml/starmap/kernels.hpp"
#include "support/render.hpp"

namespace quillan::fdml::starmap {
namespace {

// Small literal planes pin down exact results, including what NaN, infinity, ties and cut borders
// give. Later tests render star frames from fixed seeds, take off the known background, run
// detect_at_scale, and hand its flags to fwhm_candidates and then fwhm_probe, so that widths can
// be held against the rendered ones within a tolerance. The per-cell width tests skip detection
// and read a plane with its sky still in it. Each test builds its own input, so their order does
// not matter. NaN never equals itself, so a NaN result is checked with isnan, not EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(StarmapKernels, ElementRules) {
    // Planes of unequal length are cut to the shorter one: 10 and 8 values give 8.
    EXPECT_EQ(plane_sub(Plane(10, 1.0f), Plane(8, 0.5f)).size(), 8u);
    // NaN is skipped, so a plane with nothing else in it gives the starting value of a maximum,
    // -infinity.
    EXPECT_EQ(imgops::plane_max(Plane(5, kNaN)), -kInf);
    // One channel over the threshold is enough, and a NaN in another channel does not hide it.
    EXPECT_EQ(saturation_mask3(Plane{0.2f}, Plane{kNaN}, Plane{0.98f}, 0.97f), Mask{1});
    const Plane neg = plane_negate(Plane{0.0f, kNaN});
    // Negating 0 must give -0, where 0 - x would give +0. The two compare equal, so only the sign
    // bit can tell them apart.
    EXPECT_TRUE(std::signbit(neg[0]));
    EXPECT_TRUE(std::signbit(neg[1]));
    Plane c{-0.5f, 0.5f, 1.5f, kNaN};
    clamp01(c);
    EXPECT_EQ(c[0], 0.0f);
    EXPECT_EQ(c[2], 1.0f);
    EXPECT_TRUE(std::isnan(c[3]));
    // The division has no guard for a zero divisor and follows IEEE rules: 0/0 is NaN and 1/0 is
    // infinity.
    const Plane d = plane_div(Plane{0.0f, 1.0f}, Plane{0.0f, 0.0f});
    EXPECT_TRUE(std::isnan(d[0]));
    EXPECT_EQ(d[1], kInf);
    // Pixel 1 drops out because NaN does not equal NaN, pixel 2 because its mask is 0 although its
    // values match.
    EXPECT_EQ(peak_equal_mask(Mask{1, 1, 0}, Plane{1.0f, kNaN, 2.0f}, Plane{1.0f, kNaN, 2.0f}), (Mask{1, 0, 0}));

    // The overlay: B set ignores P.
    Plane v{0.1f, 0.1f, 0.1f};
    priority_overlay(v, Mask{1, 0, 0}, Mask{0, 1, 0}, Plane{0.7f, 0.9f, 0.9f}, Plane{0.0f, 0.5f, 0.0f});
    // Pixel 0 takes 0.7 from the first value plane, pixel 1 gets 3721 * 0.5 + 1000 = 2860.5 from
    // the second, and pixel 2, set in neither mask, keeps 0.1.
    EXPECT_EQ(v, (Plane{0.7f, 3721.0f * 0.5f + 1000.0f, 0.1f}));

    // Saturation grows (or is cleared) only inside set cells: an 8 x 4 frame, two cells.
    Mask mask(32, 0);
    mask[0] = 1;  // in the set cell, median below t: cleared
    mask[4] = 1;  // in the unset cell: kept
    Plane p0(32, 0.99f), p1(32, 0.99f), p2(32, 0.0f);
    // With the third plane at 0, the median of a pixel's three values is 0.99, over the threshold
    // of 0.97. Here pixel 0 alone drops to a median of 0.5.
    p0[0] = p1[0] = 0.5f;
    // Each cell is 4 pixels wide, so columns 0 to 3 belong to the set cell and 4 to 7 to the unset
    // one. Pixels 1 and 5 have the same median of 0.99, but only pixel 1 may be added.
    grow_saturation(mask, Mask{1, 0}, 2, 8, p0, p1, p2, 0.97f);
    EXPECT_EQ(mask[0], 0);
    EXPECT_EQ(mask[1], 1);
    EXPECT_EQ(mask[4], 1);
    EXPECT_EQ(mask[5], 0);

    // One set pixel at (8, 4) of a 9 x 5 mask: cell 5 of a 3 x 2 grid.
    Mask one(45, 0);
    one[4 * 9 + 8] = 1;
    const CellComponents cc = mask_components4(one, 9, 5);
    // Cells are 4 pixels wide and cut cells count: 9 / 4 rounds up to 3 and 5 / 4 to 2. Pixel (8,
    // 4) lies in cell column 2, row 1, which is index 1 * 3 + 2 = 5.
    EXPECT_EQ(cc.grid_width, 3u);
    EXPECT_EQ(cc.grid_height, 2u);
    ASSERT_EQ(cc.components.size(), 1u);
    EXPECT_EQ(cc.components[0], std::vector<std::size_t>{5});

    std::vector<std::size_t> idx{0, 1, 2, 3};
    // Equal values are ordered by rising index: the two fives come out as 1, 2, then index 0
    // (value 2) and index 3 (value 1).
    sort_indices_desc(idx, Plane{2, 5, 5, 1});
    EXPECT_EQ(idx, (std::vector<std::size_t>{1, 2, 0, 3}));
    std::vector<std::size_t> many(40);
    Plane values(40);
    for (std::size_t i = 0; i < 40; ++i) {
        // The indices start in falling order and share only three values, so a stable sort by
        // value alone would leave the ties the wrong way round and fail below.
        many[i] = 39 - i;
        values[i] = static_cast<float>(i % 3);
    }
    sort_indices_desc(many, values);
    for (std::size_t i = 1; i < 40; ++i)
        ASSERT_TRUE(values[many[i - 1]] > values[many[i]] || (values[many[i - 1]] == values[many[i]] && many[i - 1] < many[i]));

    Plane grid(33 * 17);
    // Each value is its own index, so the samples show where they were taken: every 16th pixel
    // from 0, at columns 0, 16, 32 and rows 0, 16, row by row.
    for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<float>(i);
    EXPECT_EQ(sky_grid_samples(grid, nullptr, 33, 17), (std::vector<float>{0, 16, 32, 16 * 33, 16 * 33 + 16, 16 * 33 + 32}));
}

TEST(StarmapKernels, UpsamplingAndRaySamples) {
    Plane fine(25, 0.0f);
    fine[24] = kNaN;
    const Plane up = upsample4_max(fine, 5, 5, Plane{1, 2, 3, 4}, 2);
    // Coarse values are repeated over 4 x 4 blocks, not interpolated. Pixel (4, 4) falls in coarse
    // cell (1, 1), whose 4 wins over the NaN, while (3, 3) is still in cell (0, 0) and gets 1.
    EXPECT_EQ(up[4 * 5 + 4], 4.0f);
    EXPECT_EQ(up[3 * 5 + 3], 1.0f);
    // The in-place form must match the copying one, also where the fine plane holds NaN.
    upsample4_max_into(fine, 5, 5, Plane{1, 2, 3, 4}, 2);
    EXPECT_EQ(fine, up);

    // A plane that rises along the rows: samples across a horizontal ray are the rows' values.
    Plane rows(20 * 20);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i / 20);
    const Plane offsets{-1.0f, 0.0f, 1.0f};
    const std::vector<std::size_t> three{0, 1, 2}, two{0, 2};
    const Ray across{5.0f, 10.0f, 1.0f, 0.0f, 2.0f, offsets, three};
    // The offsets -1, 0 and 1 are taken at right angles to the ray, so rows 9, 10 and 11 are read
    // and their median is 10. Further along the ray the result stays the same.
    EXPECT_EQ(ray_median_sample(across, rows, 20, 20, 0), 10.0f);
    EXPECT_EQ(ray_median_sample(across, rows, 20, 20, 3), 10.0f);
    // With an even number of samples the lower middle one is returned, not the mean: rows 9 and 11
    // give 9.
    EXPECT_EQ(ray_median_sample(Ray{5.0f, 10.0f, 1.0f, 0.0f, 2.0f, offsets, two}, rows, 20, 20, 0), 9.0f);
}

TEST(StarmapKernels, ImageHelpers) {
    // bilinear_at clamps both coordinates.
    const Plane p{0, 1, 2, 10, 11, 12};
    EXPECT_EQ(imgops::bilinear_at(p, 3, 2, 2.0f, 0.0f), 2.0f);
    EXPECT_EQ(imgops::bilinear_at(p, 3, 2, -5.0f, 1.0f), 10.0f);
    EXPECT_EQ(imgops::bilinear_at(p, 3, 2, 13.0f, 0.0f), 2.0f);
    // Halfway between four pixels the result is their mean: (0 + 1 + 10 + 11) / 4 = 5.5.
    EXPECT_FLOAT_EQ(imgops::bilinear_at(p, 3, 2, 0.5f, 0.5f), 5.5f);
    // A NaN coordinate must come out as NaN, since converting it to an integer index would be
    // undefined.
    EXPECT_TRUE(std::isnan(imgops::bilinear_at(p, 3, 2, kNaN, 0.0f)));
    EXPECT_EQ(imgops::bilinear_at(Plane{7}, 1, 1, 3.0f, -2.0f), 7.0f);

    // Only the flag value 1 counts as sky. With 0 and 3 no pixel is left, and the maximum stays at
    // -infinity.
    const std::vector<std::uint8_t> flags{0, 3, 3};
    EXPECT_EQ(imgops::sky_max(Plane{1, 2, 3}, &flags), -kInf);
    EXPECT_EQ(imgops::sky_max(Plane{kNaN, kNaN}, nullptr), -kInf);
    const std::vector<std::uint8_t> sky{1, 0, 1};
    EXPECT_EQ(imgops::sky_max(Plane{1, 5, 3}, &sky), 3.0f);

    const Plane a{1, kNaN, 3}, b{2, 0, kNaN};
    const std::span<const float> both[] = {a, b};
    // The maximum skips NaN pixel by pixel, so a pixel becomes -infinity only where no plane has a
    // number, as pixel 1 does below with `a` alone.
    EXPECT_EQ(imgops::max_of_planes(both, 3), (Plane{2, 0, 3}));
    const std::span<const float> one[] = {a};
    EXPECT_EQ(imgops::max_of_planes(one, 3), (Plane{1, -kInf, 3}));

    // Strict comparisons on both tests.
    const Plane A{0.001f, 0.0015f, 0.0f, 0.0f}, B{0.001f, 0.0015f, 0.0f, 0.0f}, C{0.5f, 0.5f, 0.2f, 0.7f};
    imgops::DarkSkySearch search{A, B, C, C, 0.2f, nullptr, 0, 4};
    std::vector<float> found;
    for (float v = 0; search.next(v);) found.push_back(v);
    // Pixel 2 is left out because its 0.2 only equals the limit passed in. Pixels 0 and 1 both
    // hold 0.5, yet it is reported once.
    EXPECT_EQ(found, (std::vector<float>{0.5f, 0.7f}));
    // A finished search stays finished: another call returns false again instead of starting over.
    EXPECT_FALSE(search.next(found[0]));
}

TEST(ImageOps, MinFilterAndBlockMean) {
    const std::size_t w = 37, h = 23;
    Plane p(w * h);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>((i * 7919) % 101) / 101.0f;
    // The window of side 1 on this pixel sees nothing but the NaN, so the expected minimum there
    // is +infinity. A filter that let the NaN through would fail, as NaN equals nothing.
    p[40] = kNaN;
    // Side 61 reaches 30 pixels each way, more than the frame's 23 rows, so its window is cut at
    // top and bottom at once.
    for (const std::size_t side : {1u, 3u, 15u, 61u}) {
        const Plane m = imgops::min_filter(p, w, h, side);
        const std::size_t r = side / 2;
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                float want = kInf;
                // The reference is a direct search of the cut window. The start is tested before
                // subtracting because y - r would wrap round in unsigned arithmetic.
                for (std::size_t yy = y >= r ? y - r : 0; yy <= std::min(h - 1, y + r); ++yy)
                    for (std::size_t xx = x >= r ? x - r : 0; xx <= std::min(w - 1, x + r); ++xx)
                        want = imgops::min_num(want, p[yy * w + xx]);
                ASSERT_EQ(m[y * w + x], want) << side << " at " << x << "," << y;
            }
    }
    // Blocks cut at the edges are averaged over their own pixels.
    const Plane q{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // 5 x 2
    const imgops::OwnedPlane b = imgops::block_mean(q, 5, 2, 2);
    EXPECT_EQ(b.width, 3u);
    EXPECT_EQ(b.height, 1u);
    EXPECT_EQ(b.values, (Plane{(1 + 2 + 6 + 7) / 4.0f, (3 + 4 + 8 + 9) / 4.0f, (5 + 10) / 2.0f}));
    // Blocks of side 3 are higher than the 2 rows, so the first averages 6 pixels and the second,
    // also cut on the right, 4.
    const imgops::OwnedPlane c = imgops::block_mean(q, 5, 2, 3);
    EXPECT_EQ(c.values, (Plane{(1 + 2 + 3 + 6 + 7 + 8) / 6.0f, (4 + 5 + 9 + 10) / 4.0f}));
}

// The rendered frame with its sky taken off: what the builder hands to the detection.
Plane background_free(const render::Frame& f) {
    // Only the smooth background goes; the noise stays in, so the sky lies around zero with values
    // on both sides.
    Plane r = f.luminance();
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= f.background[i];
    return r;
}

TEST(Detection, FindsTheStarsAtTheirWidthAndLittleInNoise) {
    for (const float fwhm : {3.0f, 5.0f}) {
        SCOPED_TRACE(fwhm);
        render::Options o;
        o.width = 800;
        o.height = 560;
        o.stars = 500;
        o.fwhm = fwhm;
        o.seed = 21;
        o.psf = render::Psf::Moffat;
        o.peak_min = 0.01f;
        o.peak_max = 0.4f;
        o.edge = 8;
        const render::Frame f = render::render(o);
        const Plane image = background_free(f);
        DetectionContext ctx;
        ctx.image = image;
        ctx.width = o.width;
        ctx.height = o.height;
        const Detection d = detect_at_scale(ctx, fwhm);
        std::size_t bright = 0, found = 0;
        for (const render::Star& s : f.stars) {
            // Faint stars are not held against the detection; the 95 % below applies to stars
            // whose peak is at least ten times the noise.
            if (s.peak_pixel < 10.0f * f.noise) continue;
            ++bright;
            bool hit = false;
            // Noise can move a peak off the rounded position, so a flag within 2 pixels counts.
            // Both loops must stop on a hit, or the next pixel would overwrite it.
            for (int dy = -2; dy <= 2 && !hit; ++dy)
                for (int dx = -2; dx <= 2 && !hit; ++dx) {
                    const int x = static_cast<int>(std::lround(s.x)) + dx, y = static_cast<int>(std::lround(s.y)) + dy;
                    if (x >= 0 && y >= 0 && x < static_cast<int>(o.width) && y < static_cast<int>(o.height))
                        hit = d.flags[static_cast<std::size_t>(y) * o.width + static_cast<std::size_t>(x)] != 0;
                }
            found += hit;
        }
        ASSERT_GT(bright, 100u);
        EXPECT_GE(static_cast<double>(found), 0.95 * static_cast<double>(bright));
        const std::size_t peaks = static_cast<std::size_t>(std::count(d.flags.begin(), d.flags.end(), 1));

        render::Options empty = o;
        // Same settings without stars and with another seed, so each peak found on this frame is a
        // false one.
        empty.stars = 0;
        empty.seed = 22;
        const Plane noise_only = background_free(render::render(empty));
        ctx.image = noise_only;
        const Detection dn = detect_at_scale(ctx, fwhm);
        const auto false_peaks = static_cast<std::size_t>(std::count(dn.flags.begin(), dn.flags.end(), 1));
        // The peaks are tested against the noise of the band-passed plane itself: on pure noise the noise
        // plane is the spread of `diff` (its standard deviation inside a 16 px border).
        double s2 = 0;
        std::size_t inner = 0;
        for (std::size_t y = 16; y + 16 < o.height; ++y)
            for (std::size_t x = 16; x + 16 < o.width; ++x, ++inner) {
                const double v = dn.diff[y * o.width + x];
                // The mean square is taken about zero, with no mean subtracted, over 768 x 528
                // pixels inside the border.
                s2 += v * v;
            }
        Plane noise = dn.noise;
        EXPECT_NEAR(imgops::median_f32(noise) / std::sqrt(s2 / static_cast<double>(inner)), 1.0, 0.03);
        // Gaussian noise gives about 2.1e-5 peaks per pixel at 3 px (1.2e-5 at 5 px): 9 +- 3 on this frame,
        // 2.1 % of the 434 peaks of the star field. This noise frame draws 16 at 3 px (3.7 %) and 2 at 5 px.
        EXPECT_LT(static_cast<double>(false_peaks), 0.04 * static_cast<double>(peaks)) << false_peaks << " of " << peaks;
    }
}

TEST(Detection, SkyMaskPlateauAndSaturatedPeaks) {
    const std::size_t w = 64, h = 64;
    Plane img(w * h, 0.0f);
    // This texture stays below 0.001, far under the star's 0.5 and the disc's 0.3, and keeps the
    // sky from being perfectly flat.
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = 0.001f * static_cast<float>((i * 7919) % 17) / 17.0f;
    // A flat 2 x 1 plateau star: both pixels are peaks (ties pass); a broad saturated disc passes
    // without the compactness test.
    for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 4; ++dx) {
            const float r2 = static_cast<float>(dx * dx + dy * dy);
            img[static_cast<std::size_t>(20 + dy) * w + static_cast<std::size_t>(20 + dx)] += 0.5f * std::exp(-r2 / 2.0f);
        }
    Mask sat(w * h, 0);
    for (std::size_t y = 40; y < 50; ++y)
        for (std::size_t x = 40; x < 50; ++x) {
            img[y * w + x] += 0.3f;
            sat[y * w + x] = 1;
        }
    DetectionContext ctx;
    ctx.image = img;
    ctx.width = w;
    ctx.height = h;
    ctx.satmask = sat;
    const Detection d = detect_at_scale(ctx, 3.0f);
    EXPECT_EQ(d.flags[20 * w + 20], 1);
    EXPECT_EQ(std::count(d.flags.begin() + 40 * w, d.flags.begin() + 50 * w, 1) > 0, true);
    const std::vector<std::uint8_t> sky_off(w * h, 0);
    // The context takes a pointer, so sky_off has to outlive the next call. An all-zero mask
    // leaves no pixel as sky, and even the star found above must vanish.
    ctx.sky = &sky_off;
    const Detection none = detect_at_scale(ctx, 3.0f);
    EXPECT_EQ(std::count(none.flags.begin(), none.flags.end(), 1), 0);
}

TEST(FwhmProbe, MedianOfTheProbesIsTheRenderedWidth) {
    for (const render::Psf psf : {render::Psf::Gaussian, render::Psf::Moffat})
        for (const float fwhm : {3.0f, 5.0f, 8.0f}) {
            SCOPED_TRACE(fmt::format("{} fwhm {}", psf == render::Psf::Gaussian ? "gaussian" : "moffat", fwhm));
            render::Options o;
            o.width = 500;
            o.height = 500;
            o.stars = 120;
            o.fwhm = fwhm;
            o.psf = psf;
            o.moffat_beta = 4.0f;
            o.seed = 5;
            o.noise = 0.002f;
            o.peak_min = 0.05f;
            o.peak_max = 0.6f;
            o.edge = 20;
            const render::Frame f = render::render(o);
            const Plane image = background_free(f);
            DetectionContext ctx;
            ctx.image = image;
            ctx.width = o.width;
            ctx.height = o.height;
            // The detection scale stays at 3 px for all rendered widths, so the width found has to
            // come from the probe and not from the scale.
            const Detection d = detect_at_scale(ctx, 3.0f);
            const Mask sat = saturation_mask3(f.planes[0], f.planes[0], f.planes[0], 0.97f);
            const std::vector<std::size_t> cand = fwhm_candidates(d, sat, o.width, o.height);
            ASSERT_GE(cand.size(), 20u);
            std::vector<float> widths;
            // The probes read the luminance with its sky still in it, unlike the detection, so
            // they have to allow for the background themselves.
            const Plane lum = f.luminance();
            for (const std::size_t c : cand) widths.push_back(fwhm_probe(lum, o.width, o.height, c));
            // The median keeps a few blended or noisy stars from deciding the result. The
            // tolerance scales with the width: 0.3 px at 3 px, 0.8 px at 8 px.
            EXPECT_NEAR(imgops::median_f32(widths), fwhm, 0.1f * fwhm);
        }
}

TEST(FwhmProbe, CandidateBordersAndTheSingleHotPixel) {
    const std::size_t w = 40, h = 40;
    Detection d{Mask(w * h, 0), Plane(w * h, 100.0f), Plane(w * h, 1.0f)};
    // The other planes are constant, so only position decides: (20, 12) and (12, 20) are too near
    // the edge, while (13, 13) is just far enough in.
    d.flags[12 * w + 20] = d.flags[20 * w + 12] = d.flags[13 * w + 13] = 1;
    EXPECT_EQ(fwhm_candidates(d, Mask(w * h, 0), w, h), std::vector<std::size_t>{13 * w + 13});
    // Every pixel is flagged, but at 25 columns none is 13 away from both sides: column 13 is only
    // 11 from the last one.
    Detection narrow{Mask(25 * 40, 1), Plane(25 * 40, 100.0f), Plane(25 * 40, 1.0f)};
    EXPECT_TRUE(fwhm_candidates(narrow, Mask(25 * 40, 0), 25, 40).empty());
    Plane hot(w * h, 0.1f);
    hot[20 * w + 20] = 1.0f;
    // One pixel lies above half the peak. The width is the diameter of a circle of that area, 2 *
    // sqrt(1 / pi) = 1.128.
    EXPECT_NEAR(fwhm_probe(hot, w, h, 20 * w + 20), 1.128f, 1e-3f);
}

TEST(AnnulusEntry, SaturatedStarsOnly) {
    const ProfileTables& t = profile_tables();
    ASSERT_EQ(t.radii.size(), 37u);
    EXPECT_NEAR(t.radii.back(), 300.0f, 1e-3f);
    const std::size_t w = 64, h = 64;
    const Plane flat(w * h, 0.2f);
    const std::vector<std::size_t> peaks{32 * w + 32};
    Plane blob(w * h, 0.0f);
    blob[peaks[0]] = 200.0f;
    // This call and the one below differ only in the saturation mask, so the mask alone decides
    // whether there is an entry.
    EXPECT_FALSE(annulus_entry(peaks, 0, Mask(w * h, 0), blob, flat, w, h, t).second);
    Mask sat(w * h, 0);
    sat[peaks[0]] = 1;
    const auto [k, entry] = annulus_entry(peaks, 0, sat, blob, flat, w, h, t);
    // The key is the position in the peak list, 0, not the pixel index 32 * 64 + 32 = 2080.
    EXPECT_EQ(k, 0u);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->s, 200.0f);
    EXPECT_EQ(entry->b, 0.0f);  // a flat profile
}

TEST(FwhmCell, MeasuresTheCellsStarsAndRefusesSmallCells) {
    for (const float fwhm : {3.0f, 4.0f, 6.0f}) {
        SCOPED_TRACE(fwhm);
        render::Options o;
        o.width = 256;
        o.height = 256;
        o.stars = 300;
        o.fwhm = fwhm;
        o.seed = 31;
        o.noise = 0.002f;
        o.peak_min = 0.15f;
        o.peak_max = 0.65f;
        o.saturated = 0.05f;
        const render::Frame f = render::render(o);
        // The count of pixels above half the centre sample reads small widths a little wide (each
        // pixel counts whole): 3 px stars read 3.2 to 3.4 px.
        const float tolerance = fwhm < 4.0f ? 0.15f : 0.1f;
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(dbpipe::fwhm_cell(f.planes[0], 256, 256, 2, k), fwhm, tolerance * fwhm) << k;
        EXPECT_TRUE(std::isnan(dbpipe::fwhm_cell(f.planes[0], 256, 256, 5, 0)));  // 51 px cells
    }
    // A 64 px cell with six stars in its central 40 x 40 pixels.
    for (const float fwhm : {4.0f, 6.0f}) {
        SCOPED_TRACE(fwhm);
        Plane cell(64 * 64);
        // The seed fixes the generator's sequence, but the standard leaves the algorithm of
        // normal_distribution open, so the noise can differ between standard libraries.
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.002f);
        for (float& v : cell) v = 0.1f + noise(rng);
        const float at[6][2] = {{16.3f, 17.1f}, {32.6f, 15.4f}, {47.2f, 18.8f}, {17.5f, 40.2f}, {33.1f, 46.7f}, {46.4f, 37.9f}};
        // One bright star near the corner sets the cell's maximum; the six stay below 0.7 of it.
        const float bright[2] = {59.0f, 59.0f};
        for (const float* p : {at[0], at[1], at[2], at[3], at[4], at[5], bright})
            for (std::size_t y = 0; y < 64; ++y)
                for (std::size_t x = 0; x < 64; ++x) {
                    const float r2 = (static_cast<float>(x) - p[0]) * (static_cast<float>(x) - p[0]) +
                                     (static_cast<float>(y) - p[1]) * (static_cast<float>(y) - p[1]);
                    // The comparison is of addresses, which picks out the bright star's array.
                    // Peaks reach about 0.1 + 0.85 = 0.95 for it and 0.4 for the six, under 0.7 *
                    // 0.95 = 0.665.
                    cell[y * 64 + x] += (p == bright ? 0.85f : 0.3f) * render::profile(render::Psf::Gaussian, fwhm, 3.0f, r2);
                }
        EXPECT_NEAR(dbpipe::fwhm_cell(cell, 64, 64, 1, 0), fwhm, 0.1f * fwhm);
        // The same cell with its last row cut off is refused for its size alone: 64 pixels a side
        // is enough, 63 is not.
        EXPECT_TRUE(std::isnan(dbpipe::fwhm_cell(Plane(cell.begin(), cell.begin() + 63 * 64), 64, 63, 1, 0)));
    }
    // A frame with saturated stars only: none is a candidate.
    render::Options o;
    o.width = 128;
    o.height = 128;
    o.stars = 20;
    o.saturated = 1.0f;
    const render::Frame f = render::render(o);
    EXPECT_TRUE(std::isnan(dbpipe::fwhm_cell(f.planes[0], 128, 128, 1, 0)));
    const auto [map, m] = dbpipe::fwhm_grid_map(f.planes[0], 128, 128, 1);
    // When no cell can be measured, the grid's overall width falls back to 3 px instead of passing
    // the NaN on.
    EXPECT_EQ(m, 3.0f);
}

}  // namespace
}  // namespace quillan::fdml::starmap
