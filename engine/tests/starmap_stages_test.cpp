// The star tests around saturated stars (spikes and core shapes) and the harmonize and graphic stages, on
// rendered frames against their truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "fdml/imgops.hpp"
#include "fdml/starmap/graphic.hpp"
#include "fdml/starmap/harmonize.hpp"
#include "fdml/starmap/kernels.hpp"
#include "fdml/starmap/spikes.hpp"
#include "support/render.hpp"

namespace quillan::fdml::starmap {
namespace {

using Plane = std::vector<float>;

// One saturated star in the middle of a frame, with or without spikes.
render::Frame lone_star(int spikes, std::uint32_t seed) {
    render::Options o;
    o.width = 256;
    o.height = 256;
    o.stars = 1;
    o.saturated = 1.0f;
    // The single star takes spikes whenever a count is given, so the spike count alone decides
    // which kind of star the frame holds.
    o.spiked = spikes ? 1.0f : 0.0f;
    o.spikes = spikes;
    o.fwhm = 4.0f;
    o.seed = seed;
    o.edge = 127;
    return render::render(o);
}

TEST(SpikeTests, SpikedStarsAreToldFromRoundOnes) {
    for (const int spikes : {0, 4, 6}) {
        for (const std::uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(fmt::format("{} spikes, seed {}", spikes, seed));
            const render::Frame f = lone_star(spikes, seed);
            const render::Star& s = f.stars[0];
            // The saturation radius is floored at 1, so the search radii built from it below keep
            // a minimum size when the clipped core is tiny.
            const float sc = std::max(s.sat_radius, 1.0f), F = s.fwhm;
            // The centre is passed as y, then x. With sc = 3 and F = 4 the search runs from max(6,
            // 11) = 11 to max(24, 40) = 40 pixels; the terms in 2 sc and 8 sc take over for large
            // cores.
            const bool cross = has_spike_cross(f.planes[0], f.width, f.height, s.y, s.x, std::max(2.0f * sc, sc + 2.0f * F),
                                               std::max(8.0f * sc, 40.0f));
            EXPECT_EQ(cross, spikes > 0);
            const float score = ring_periodicity_score(f.planes[0], f.width, f.height, s.y, s.x, sc + F, sc + 6.0f * F);
            // A score between 4 and 8 fails for either kind of star, so the two kinds must be
            // clearly apart and not just on different sides of one threshold.
            if (spikes) EXPECT_GT(score, 8.0f);
            else EXPECT_LT(score, 4.0f);
        }
    }
    // A uniform ring has no power and scores 0.
    const Plane flat(64 * 64, 0.3f);
    const auto p = ring_power_spectrum(flat, 64, 64, 32, 32, 10, angle_table_720());
    for (const double v : p) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(ring_periodicity_score(flat, 64, 64, 32, 32, 5, 20), 0.0f);
    EXPECT_FALSE(has_spike_cross(flat, 64, 64, 32, 32, 5, 20));
    // No harmonic stands out: the search keeps its start, s + F.
    EXPECT_EQ(spike_extent(flat, 64, 64, 32, 32, 3, 3), 6.0f);
}

TEST(CoreTests, ThePartsCases) {
    const std::size_t W = 80, H = 80;
    // A filled disc of radius 10 in the saturation mask: compact, not fragmented.
    std::vector<std::uint8_t> disc(W * H, 0), ring(W * H, 0), dots(W * H, 0);
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < W; ++x) {
            const float dx = static_cast<float>(x) - 40.0f, dy = static_cast<float>(y) - 40.0f;
            // A filled disc is the reference for compactness: its 2-sigma radius equals its own
            // radius, so its area just fills the 2-sigma ellipse.
            if (dx * dx + dy * dy <= 100.0f) disc[y * W + x] = 1;
            // A thin ring: its area is small against its 2-sigma ellipse.
            const float r = std::sqrt(dx * dx + dy * dy);
            // The ring covers about 78 pixels, while its 2-sigma radius of about 11.7 spans some
            // 430, a share near 0.18.
            if (r >= 7.5f && r < 9.0f) ring[y * W + x] = 1;
            // Scattered 2 x 2 pieces: a fragmented core.
            if (x % 5 < 2 && y % 5 < 2 && dx * dx + dy * dy <= 200.0f) dots[y * W + x] = 1;
        }
    // The plane is constant, so the differing verdicts below come from the masks and the window
    // alone.
    const Plane L(W * H, 0.5f);
    const std::vector<float>& angles = profile_tables().angles;
    EXPECT_TRUE(core_compact(L, disc, W, H, 40, 40, 10, 3, 0.1f, angles));
    EXPECT_FALSE(core_compact(L, ring, W, H, 40, 40, 10, 3, 0.1f, angles));
    // An empty mask under a window that lies on the frame is not compact, unlike the next case,
    // where the window misses the frame altogether and the answer is true.
    EXPECT_FALSE(core_compact(L, std::vector<std::uint8_t>(W * H, 0), W, H, 40, 40, 10, 3, 0.1f, angles));
    EXPECT_TRUE(core_compact(L, disc, W, H, 10000, 40, 2, 3, 0.1f, angles));  // an empty window
    EXPECT_FALSE(core_fragmented(disc, W, H, 40, 40, 10));
    EXPECT_TRUE(core_fragmented(dots, W, H, 40, 40, 8.0f));
    // 249 of the 256 polar samples on the mask: not fragmented, whatever the pieces.
    EXPECT_FALSE(core_fragmented(std::vector<std::uint8_t>(W * H, 1), W, H, 40, 40, 8.0f));

    // The three values lie above, at and below the plane's 0.5; a constant ring must count as even
    // with all of them passed.
    EXPECT_TRUE(ring_is_even(L, W, H, 40, 40, 5, Plane{0.9f, 0.5f, 0.1f}, angles));
    // One bright quarter: the ring is uneven.
    Plane quarter(W * H, 0.1f);
    for (std::size_t i = 0; i < quarter.size(); ++i)
        if (i % W >= 40 && i / W >= 40) quarter[i] = 0.9f;
    EXPECT_FALSE(ring_is_even(quarter, W, H, 40, 40, 5, Plane{0.1f}, angles));

    // Round star: no elongation; one elongated blob: true; two lobes: false.
    Plane round(W * H, 0.0f), bar(W * H, 0.0f), pair(W * H, 0.0f);
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < W; ++x) {
            const float dx = static_cast<float>(x) - 40.0f, dy = static_cast<float>(y) - 40.0f;
            round[y * W + x] = std::exp(-(dx * dx + dy * dy) / 18.0f);
            // The bar has a sigma of about 5.5 along x and 1.4 along y, close to 4 to 1.
            bar[y * W + x] = std::exp(-(dx * dx) / 60.0f - (dy * dy) / 4.0f);
            const float a = dx - 5.0f, b = dx + 5.0f;
            // The lobes peak at columns 35 and 45 and nearly vanish between them, at about 0.004.
            // Taken as a whole the pair is as stretched as a bar, so the shape's extent alone
            // could not tell them apart.
            pair[y * W + x] = std::exp(-(a * a + dy * dy) / 4.0f) + std::exp(-(b * b + dy * dy) / 4.0f);
        }
    EXPECT_FALSE(elongated_single(round, W, H, 40, 40, 3.5f, 3, 1, 0));
    EXPECT_TRUE(elongated_single(bar, W, H, 40, 40, 4.0f, 3, 1, 0));
    EXPECT_FALSE(elongated_single(pair, W, H, 40, 40, 5.0f, 3, 1, 0));
}

struct Patched {
    std::size_t w = 320, h = 240;
    Plane input, output;
    std::vector<std::uint8_t> patch;
};

// A noisy sky with bright plateaus the "network" replaced by flat, grainless patches 2 sigma too high.
Patched patched(float sigma) {
    Patched p;
    render::Options o;
    o.width = p.w;
    o.height = p.h;
    o.stars = 0;
    o.noise = sigma;
    o.sky = 0.1f;
    p.input = render::render(o).planes[0];
    // The output starts as a copy, so outside the patches it equals the input exactly and only the
    // patches carry a change.
    p.output = p.input;
    p.patch.assign(p.w * p.h, 0);
    // Each patch is 52 pixels square, columns 54 to 105 for the first. The centres must stay at
    // least 26 from the borders, because the unsigned subtraction would wrap.
    for (const auto [cx, cy] : {std::pair<std::size_t, std::size_t>{80, 80}, {220, 150}})
        for (std::size_t y = cy - 26; y < cy + 26; ++y)
            for (std::size_t x = cx - 26; x < cx + 26; ++x) {
                p.input[y * p.w + x] += 0.3f;
                // This assignment drops the copied noise. At sigma 0.01 the patch is a constant
                // 0.12, well below an input of about 0.4, which leaves room to add grain without
                // passing the input.
                p.output[y * p.w + x] = 0.1f + 2.0f * sigma;
                p.patch[y * p.w + x] = 1;
            }
    return p;
}

TEST(Harmonize, APatchTakesTheLevelAndGrainOfItsSurroundings) {
    const float sigma = 0.01f;
    const Patched p = patched(sigma);
    const std::span<const float> in[] = {p.input}, out[] = {p.output};
    std::vector<output::StageTiming> timings;
    const Planes r = harmonize(in, out, p.w, p.h, nullptr, sigma, false, timings, "post:harmonize");
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].label, "post:harmonize");
    ASSERT_EQ(r.size(), 1u);
    for (std::size_t i = 0; i < r[0].size(); ++i) {
        // The result may not exceed the input at any pixel, nor leave the range 0 to 1.
        ASSERT_LE(r[0][i], p.input[i]) << i;
        ASSERT_GE(r[0][i], 0.0f);
        ASSERT_LE(r[0][i], 1.0f);
    }
    // The patches' interiors against the sky around them.
    const auto stats = [&](bool inside) {
        // Running sums of the values and their squares give the mean and then the deviation as
        // sqrt(q / n - m * m).
        double s = 0, q = 0;
        std::size_t n = 0;
        // The margin of 2 keeps the 5 x 5 neighbourhood inside the frame and y - 2 from wrapping
        // below zero.
        for (std::size_t y = 2; y + 2 < p.h; ++y)
            for (std::size_t x = 2; x + 2 < p.w; ++x) {
                bool core = true, far = true;
                for (std::size_t yy = y - 2; yy <= y + 2; ++yy)
                    for (std::size_t xx = x - 2; xx <= x + 2; ++xx) {
                        // A pixel counts as inside only if all 25 neighbours are patched, and as
                        // surroundings only if none is. Pixels along a patch border belong to
                        // neither, so the seam does not blur the comparison.
                        core = core && p.patch[yy * p.w + xx];
                        far = far && !p.patch[yy * p.w + xx];
                    }
                if (inside ? !core : !far) continue;
                const double v = r[0][y * p.w + x];
                s += v;
                q += v * v;
                ++n;
            }
        const double m = s / static_cast<double>(n);
        return std::pair{m, std::sqrt(q / static_cast<double>(n) - m * m)};
    };
    const auto [mi, si] = stats(true);
    const auto [mo, so] = stats(false);
    // The patches went in 2 sigma too high and without grain, so handing the output back untouched
    // would miss both this limit and the one on the deviation.
    EXPECT_NEAR(mi, mo, sigma);
    EXPECT_NEAR(si, so, 0.2 * so);
}

TEST(Harmonize, NothingChangedGivesTheOutputAsItIs) {
    const std::size_t w = 64, h = 48;
    Plane in(w * h, 0.2f), out(w * h, 0.2f);
    out[5] = 1.5f;  // above 1, and above the input: no change above 1.5 sigma
    const std::span<const float> a[] = {in}, b[] = {out};
    std::vector<output::StageTiming> timings;
    const Planes r = harmonize(a, b, w, h, nullptr, 0.01f, false, timings, "post:harmonize");
    ASSERT_EQ(r.size(), 1u);
    // The value 1.5 must survive: when nothing changed enough, the output is returned without
    // clipping to 1 or to the input. The timing entry is still written.
    EXPECT_EQ(r[0], out);
    EXPECT_EQ(timings.size(), 1u);
}

TEST(GraphicMask, FindsACaptionAndNoTextInAStarField) {
    struct Case {
        std::size_t x;
        const char* what;
    };
    for (const Case c : {Case{80, "inside"}, Case{3, "at the left edge"}}) {
        SCOPED_TRACE(c.what);
        render::Options o;
        o.width = 640;
        o.height = 360;
        o.stars = 250;
        o.saturated = 0.05f;
        o.colour = true;
        o.caption = "LOOM 2026 ORION";
        o.caption_x = c.x;
        o.caption_y = 250;
        o.caption_scale = 3;
        o.caption_level = 0.95f;
        // The box spans columns 0 to 380 and rows 240 to 290, which takes in the text and the
        // underline at row 277 for both caption positions.
        o.star_free = render::Box{0, 240, 380, 290};
        render::Frame f = render::render(o);
        // A thin underline at 0.7, below the text: it joins through the gap.
        for (std::size_t x = c.x; x < c.x + 250; ++x) {
            // The underline goes into the truth as well as the planes, so missing it counts
            // against the share found.
            const std::size_t i = 277 * o.width + x;
            for (Plane& p : f.planes) p[i] = 0.7f;
            f.caption[i] = 1;
        }
        const std::span<const float> planes[] = {f.planes[0], f.planes[1], f.planes[2]};
        std::vector<output::StageTiming> timings;
        testing::internal::CaptureStderr();
        const auto mask = graphic_mask(planes, o.width, o.height, timings, "post:graphic");
        // Reading the text also ends the capture, so it comes before the ASSERT, which could
        // otherwise leave the test with stderr still redirected.
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(mask);
        EXPECT_TRUE(err.starts_with("[graphic_mask] glyphs=")) << err;
        EXPECT_EQ(timings.size(), 1u);
        std::vector<float> truth(f.caption.begin(), f.caption.end());
        // The truth is widened so that mask pixels hugging a letter are not counted as outside;
        // the share found still uses the exact caption.
        const std::vector<float> grown = imgops::max_filter(truth, o.width, o.height, 5);
        std::size_t caption = 0, found = 0, set = 0, outside = 0;
        for (std::size_t i = 0; i < f.caption.size(); ++i) {
            caption += f.caption[i];
            found += f.caption[i] && (*mask)[i];
            set += (*mask)[i];
            outside += (*mask)[i] && grown[i] < 0.5f;
        }
        // At least 95% of the caption must be covered, and at most 1% of the mask may lie off the
        // widened caption: 40 pixels in a mask of 4000.
        EXPECT_GE(static_cast<double>(found), 0.95 * static_cast<double>(caption));
        EXPECT_LE(static_cast<double>(outside), 0.01 * static_cast<double>(set));
        // The pixel count in the log line is checked against the count made from the returned
        // mask.
        EXPECT_NE(err.find(fmt::format("mask_px={}", set)), std::string::npos) << err;
    }
    // The counterpart without a caption: more stars, some saturated or spiked, and a single plane.
    // No mask may come back, yet the stage still records its timing.
    render::Options o;
    o.width = 640;
    o.height = 360;
    o.stars = 400;
    o.saturated = 0.1f;
    o.spiked = 0.05f;
    const render::Frame f = render::render(o);
    const std::span<const float> planes[] = {f.planes[0]};
    std::vector<output::StageTiming> timings;
    EXPECT_FALSE(graphic_mask(planes, o.width, o.height, timings, "post:graphic"));
    EXPECT_EQ(timings.size(), 1u);
}

}  // namespace
}  // namespace quillan::fdml::starmap
