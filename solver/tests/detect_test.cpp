/*
 * Checks the star detector on small planes whose right answer can be worked out by hand. Two
 * helpers build seeded noise and add Gaussian stars. The order statistics, tile lookup and filters
 * are tested on their own first, then blob detection, largely through a table that pairs a plane
 * builder with a check, and last binning, smoothing, peak finding and the binned detector. Many
 * expectations are exact or follow from the pixel layout, so a plane and its check have to be
 * changed together. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "stars/detect.hpp"

namespace {

using sorvenna::detect::DetectedStar;
namespace detect = sorvenna::detect;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gaussian noise plane around a level.
std::vector<float> noise_plane(std::size_t w, std::size_t h, float level, float sigma,
                               unsigned seed = 7) {
    // The engine is local, so the same arguments give the same plane whichever tests ran before.
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, sigma);
    std::vector<float> p(w * h);
    for (float& v : p) v = level + n(rng);
    return p;
}

// Adds a point-sampled Gaussian star.
void add_star(std::vector<float>& p, std::size_t w, double x, double y, double peak,
              double sigma = 1.5) {
    // The height follows from the size, so p must hold whole rows of w values.
    const std::size_t h = p.size() / w;
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c) {
            const double d2 = (double(c) - x) * (double(c) - x) + (double(r) - y) * (double(r) - y);
            // Cut at 10 sigma, where the profile is down to exp(-50), about 2e-22 of the peak. A
            // NaN pixel stays NaN, so gaps have to be punched after the star is added.
            if (d2 < 100 * sigma * sigma) p[r * w + c] += float(peak * std::exp(-d2 / (2 * sigma * sigma)));
        }
}

TEST(DetectOrderStatistics, SelectKthUsesTotalOrder) {
    // k counts from 0: in sorted order 1, 2, 3, 4 index 2 holds 3. The call also rearranges v
    // around that place, smaller values before it and larger ones after, which the next checks
    // rely on.
    std::vector<float> v{3, 1, 2, 4};
    EXPECT_EQ(detect::select_kth_f32(v, 2), 3.0f);
    EXPECT_EQ(v[2], 3.0f);
    EXPECT_LE(v[0], 3.0f);
    EXPECT_LE(v[1], 3.0f);
    EXPECT_GE(v[3], 3.0f);

    // With plain < the two zeros are equal and +0 could stay in front. The total order puts -0
    // first, which only the sign bit shows.
    std::vector<float> zeros{+0.0f, -0.0f};
    EXPECT_TRUE(std::signbit(detect::select_kth_f32(zeros, 0)));

    // NaN (positive) sorts after +inf, -inf first.
    const float inf = std::numeric_limits<float>::infinity();
    // Sorted, this is -inf, -1, 0.5, +inf, NaN. The later calls work on a vector the earlier ones
    // have already rearranged, which must not change the answers.
    std::vector<float> odd{kNaN, inf, -inf, 0.5f, -1.0f};
    EXPECT_EQ(detect::select_kth_f32(odd, 0), -inf);
    EXPECT_EQ(detect::select_kth_f32(odd, 3), inf);
    EXPECT_TRUE(std::isnan(detect::select_kth_f32(odd, 4)));
}

TEST(DetectOrderStatistics, SelectKthAgreesWithTotalOrderSort) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pick(0, 9);
    std::normal_distribution<float> n(0.0f, 100.0f);
    const float specials[] = {kNaN, -kNaN, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1e-42f};
    for (std::size_t len : {1u, 2u, 7u, 100u, 4096u}) {
        std::vector<float> v(len);
        // About one value in ten is a special one. Rounding the others makes duplicates likely in
        // the longer vectors, so runs of equal values around k are covered too.
        for (float& x : v) x = pick(rng) == 0 ? specials[std::size_t(pick(rng)) % 7] : std::round(n(rng));
        std::vector<float> sorted = v;
        // strong_order ranks negative NaN first, positive NaN last and -0 before +0. Plain < is
        // not a valid ordering for std::sort once NaN is present.
        std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return std::strong_order(a, b) < 0; });
        for (std::size_t k : {std::size_t(0), len / 2, len - 1}) {
            // A fresh copy for each k, since the selection reorders its input.
            std::vector<float> w = v;
            const float got = detect::select_kth_f32(w, k);
            // Compared through strong_order because == is false for NaN and cannot tell -0 from
            // +0.
            EXPECT_TRUE(std::strong_order(got, sorted[k]) == 0) << len << " " << k;
            for (std::size_t i = 0; i < len; ++i) {
                if (i < k) {
                    EXPECT_TRUE(std::strong_order(w[i], got) <= 0);
                } else if (i > k) {
                    EXPECT_TRUE(std::strong_order(w[i], got) >= 0);
                }
            }
        }
    }
}

TEST(DetectOrderStatistics, TileLookup) {
    // With a single tile there is nothing to interpolate, so positions far outside, even negative
    // ones, return its value. A NaN coordinate still gives NaN.
    const std::vector<float> one{5.5f};
    for (double p : {0.0, 31.0, 500.0, -20.0}) EXPECT_EQ(detect::tile_lookup(1, 1, one, p, p), 5.5);
    EXPECT_TRUE(std::isnan(detect::tile_lookup(1, 1, one, kNaN, 3.0)));

    // 2 x 2 grid: g(0,0)=1, g(1,0)=3, g(0,1)=5, g(1,1)=9.
    const std::vector<float> g{1, 3, 5, 9};
    // Tiles are 64 px wide with centres at 32 and 96. At (64, 32) the point is halfway between 1
    // and 3, giving 2; at (64, 64) the four corners average to 18 / 4 = 4.5. Before the first
    // centre the value stays flat, so (0, 0) gives 1.
    EXPECT_EQ(detect::tile_lookup(2, 2, g, 32, 32), 1.0);
    EXPECT_EQ(detect::tile_lookup(2, 2, g, 0, 0), 1.0);
    EXPECT_EQ(detect::tile_lookup(2, 2, g, 64, 32), 2.0);
    EXPECT_EQ(detect::tile_lookup(2, 2, g, 64, 64), 4.5);
    EXPECT_EQ(detect::tile_lookup(2, 2, g, 1000, 1000), 9.0);  // flat beyond the last centres
}

TEST(DetectOrderStatistics, SortByFluxIsStableDescending) {
    // x serves as a tag here: the stars at x 1 and 2 share flux 3 and must keep their input order.
    std::vector<DetectedStar> s{{0, 0, 1}, {1, 0, 3}, {2, 0, 3}, {3, 0, 2}};
    detect::sort_by_flux(s);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].x, 1);
    EXPECT_EQ(s[1].x, 2);
    EXPECT_EQ(s[2].flux, 2);
    EXPECT_EQ(s[3].flux, 1);
    // 24 is the 6 x 4 grid of cells that the spatial cap cases below count on.
    EXPECT_EQ(detect::empty_cells().size(), 24u);
    EXPECT_EQ(detect::zero_mask(5), std::vector<std::uint8_t>(5, 0));
}

TEST(DetectFilters, NoTextFilter) {
    EXPECT_TRUE(detect::keep_all({}));
    // Equal values all sit at the maximum and would fail the share test that follows, so this
    // passes on the size exemption alone.
    std::vector<double> flat(24, 10.0);
    EXPECT_TRUE(detect::no_text_filter(flat));  // under 25 values always passes
    auto blob = [](int high) {
        std::vector<double> v(40, 1.0);
        for (int i = 0; i < high; ++i) v[std::size_t(i)] = 10.0;
        return v;
    };
    EXPECT_TRUE(detect::no_text_filter(blob(18)));   // 18 <= 40 x 0.45
    EXPECT_FALSE(detect::no_text_filter(blob(19)));
    // Counted as a high value, the NaN would make 19, above 41 x 0.45 = 18.45, and the filter
    // would refuse the blob.
    auto with_nan = blob(18);
    with_nan.push_back(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(detect::no_text_filter(with_nan));  // NaN neither the maximum nor counted
}

// One table of the blob detector's edge cases: each builds a plane and checks the result.
struct BlobCase {
    std::string name;
    std::size_t width, height, max_stars;
    // A builder instead of stored data, so a plane exists only while its own case runs.
    std::function<std::vector<float>()> plane;
    std::function<void(const std::vector<DetectedStar>&)> check;
    // Set only to pass fewer values than width x height; it must not exceed the plane, since it
    // goes to span::first.
    std::size_t slice_len = std::size_t(-1);  // default: the whole plane
};

void expect_count(const std::vector<DetectedStar>& s, std::size_t n) { EXPECT_EQ(s.size(), n); }

TEST(DetectBlobs, EdgeCases) {
    const std::vector<BlobCase> cases = {
        {"narrow plane", 31, 100, 100, [] { return noise_plane(31, 100, 100, 5); },
         [](auto& s) { expect_count(s, 0); }},
        {"slice one value short", 64, 64, 100,
         [] {
             auto p = noise_plane(64, 64, 100, 5);
             add_star(p, 64, 30, 30, 500);
             return p;
         },
         [](auto& s) { expect_count(s, 0); }, 64 * 64 - 1},
        {"constant plane", 200, 150, 100, [] { return std::vector<float>(200 * 150, 42.0f); },
         [](auto& s) { expect_count(s, 0); }},
        {"NaN plane with islands under 16 values per tile", 256, 128, 100,
         [] {
             // The plane is 4 x 2 tiles, and each gets 15 finite values, one short of the 16 in
             // the case name.
             std::vector<float> p(256 * 128, kNaN);
             std::mt19937 rng(3);
             std::normal_distribution<float> n(100, 5);
             for (std::size_t ty = 0; ty < 2; ++ty)
                 for (std::size_t tx = 0; tx < 4; ++tx)
                     for (std::size_t k = 0; k < 15; ++k)  // a 5 x 3 island per tile
                         p[(ty * 64 + 20 + k / 5) * 256 + tx * 64 + 20 + k % 5] = n(rng);
             // Column 22, row 20 lies inside the first tile's island, so the bright pixel has
             // finite neighbours.
             p[(20) * 256 + 22] = 10000;  // even a bright pixel does not make a star
             return p;
         },
         [](auto& s) { expect_count(s, 0); }},
        {"hot pixel is not a star, a 3-pixel blob is", 128, 128, 100,
         [] {
             // Both the single pixel and the bar stand 200 sigma above the noise, so size and not
             // brightness separates them. The bar covers columns 90 to 92, hence the centroid at
             // 91.
             auto p = noise_plane(128, 128, 100, 5);
             p[40 * 128 + 40] += 1000;
             for (std::size_t c = 90; c < 93; ++c) p[80 * 128 + c] += 1000;
             return p;
         },
         [](auto& s) {
             ASSERT_EQ(s.size(), 1u);
             EXPECT_NEAR(s[0].x, 91, 0.05);
             EXPECT_NEAR(s[0].y, 80, 0.05);
         }},
        {"NaN pixels inside a star do not stop its growth", 128, 128, 100,
         [] {
             auto p = noise_plane(128, 128, 100, 5);
             add_star(p, 128, 60, 70, 2000, 2.0);
             // The centre and its right neighbour are lost, the brightest part of the star, so
             // another pixel has to seed it. The missing light on the right moves the centroid by
             // about 0.88 / 23.3 = 0.04 px to the left.
             p[70 * 128 + 60] = kNaN;
             p[70 * 128 + 61] = kNaN;
             return p;
         },
         [](auto& s) {
             ASSERT_EQ(s.size(), 1u);
             EXPECT_NEAR(s[0].x, 59.95, 0.2);
             EXPECT_NEAR(s[0].y, 70, 0.2);
         }},
        {"saturated area above the blob cap gives no star of its size", 400, 400, 100,
         [] {
             auto p = noise_plane(400, 400, 100, 5);
             for (std::size_t r = 20; r < 220; ++r)  // 200 x 200 = 40000 pixels at the clip level
                 for (std::size_t c = 20; c < 220; ++c) p[r * 400 + c] = 60000;
             // Stands well clear of the block, to show that giving up on the large area does not
             // end the scan for other stars.
             add_star(p, 400, 320, 330, 3000, 1.5);
             return p;
         },
         [](auto& s) {
             bool found = false;
             for (const DetectedStar& d : s) {
                 // Whatever the area yields comes from pieces the abandoned growth did
                 // not reach: never more than 20000 pixels' worth of signal.
                 EXPECT_LT(d.flux, 20000.0 * 60000.0);
                 if (std::hypot(d.x - 320, d.y - 330) < 0.3) found = true;
             }
             EXPECT_TRUE(found);
         }},
        {"area just under the blob cap is one star", 300, 300, 100,
         [] {
             auto p = noise_plane(300, 300, 100, 5);
             // Columns 60 to 200 and rows 50 to 190 put the centre at (130, 120). One more row and
             // column would make 142 x 142 = 20164 pixels, over the cap of 20000.
             for (std::size_t r = 50; r < 191; ++r)  // 141 x 141 = 19881 pixels
                 for (std::size_t c = 60; c < 201; ++c) p[r * 300 + c] = 60000;
             return p;
         },
         [](auto& s) {
             ASSERT_EQ(s.size(), 1u);
             EXPECT_NEAR(s[0].x, 130, 0.05);
             EXPECT_NEAR(s[0].y, 120, 0.05);
         }},
        {"max_stars 0", 128, 128, 0,
         [] {
             auto p = noise_plane(128, 128, 100, 5);
             add_star(p, 128, 60, 70, 2000);
             return p;
         },
         [](auto& s) { expect_count(s, 0); }},
        {"spatial cap: 300 stars in one cell give the 100 brightest", 600, 400, 100,
         [] {
             auto p = noise_plane(600, 400, 100, 5);
             // Peaks rise with k, so brightness grows row by row. The grid ends at x 96.1 and y
             // 94, inside the cell, and sigma 0.6 keeps stars 4.9 px apart from merging.
             for (int k = 0; k < 300; ++k)  // 20 x 15 grid inside the top-left cell (100 x 100)
                 add_star(p, 600, 3 + (k % 20) * 4.9, 3 + (k / 20) * 6.5, 200 + 10 * k, 0.6);
             return p;
         },
         [](auto& s) {
             // The other 23 cells are empty, so one cell may fill the whole list.
             ASSERT_EQ(s.size(), 100u);
             for (std::size_t i = 0; i + 1 < s.size(); ++i) EXPECT_GE(s[i].flux, s[i + 1].flux);
             // The brightest hundred are k 200 to 299, in rows 10 to 14 from y 68 on. The bound of
             // 61 also admits row 9, because such narrow stars gain or lose flux with their
             // position between pixels.
             for (const DetectedStar& d : s) EXPECT_GE(d.y, 3 + 9 * 6.5 - 0.5);  // the brightest 100 rows
         }},
        {"spatial cap: spread stars give each cell its brightest in turn", 600, 400, 48,
         [] {
             // Peaks grow by 400 within a cell and by 40 from cell to cell. Cell 23's third
             // brightest star (2020) therefore outshines cell 0's brightest (1900), and a pick by
             // flux alone would favour the later cells over the two per cell expected here.
             auto p = noise_plane(600, 400, 100, 5);
             for (int cell = 0; cell < 24; ++cell)
                 for (int k = 0; k < 5; ++k)
                     add_star(p, 600, (cell % 6) * 100 + 15 + k * 15, (cell / 6) * 100 + 50,
                              300 + 40 * cell + 400 * k, 1.0);
             return p;
         },
         [](auto& s) {
             ASSERT_EQ(s.size(), 48u);
             std::vector<int> per_cell(24);
             for (const DetectedStar& d : s) {
                 per_cell[std::size_t(int(d.x / 100) + 6 * int(d.y / 100))]++;
                 // The stars of a cell sit at 15, 30, 45, 60 and 75, the brightest last; a bound
                 // of 59 admits the last two.
                 EXPECT_GT(std::fmod(d.x, 100.0), 15 + 3 * 15 - 1);  // the two brightest of each cell
             }
             for (int n : per_cell) EXPECT_EQ(n, 2);
         }},
        {"equal fluxes keep row-major seed order", 128, 128, 100,
         [] {
             // A 0/3 pattern has background 3 and MAD 3 in every tile; three identical
             // 3-pixel bars then have exactly equal fluxes.
             std::vector<float> p(128 * 128);
             // The width is even, so i % 2 is the column parity and a 64 x 64 tile holds 2048
             // zeros and 2048 threes. The upper middle value is 3, and the distances from it are
             // again half 0 and half 3.
             for (std::size_t i = 0; i < p.size(); ++i) p[i] = (i % 2) ? 3.0f : 0.0f;
             // Listed out of scan order on purpose: row-major order is the bar in row 30, then
             // columns 20 and 100 of row 40, which gives the centroids 61, 21 and 101 checked
             // below.
             for (auto [c, r] : {std::pair{100, 40}, std::pair{20, 40}, std::pair{60, 30}})
                 for (std::size_t k = 0; k < 3; ++k) p[std::size_t(r) * 128 + std::size_t(c) + k] = 100;
             return p;
         },
         [](auto& s) {
             ASSERT_EQ(s.size(), 3u);
             EXPECT_EQ(s[0].flux, s[2].flux);
             EXPECT_NEAR(s[0].x, 61, 1e-9);
             EXPECT_NEAR(s[1].x, 21, 1e-9);
             EXPECT_NEAR(s[2].x, 101, 1e-9);
         }},
    };
    for (const BlobCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The span below only views this vector, so it has to live until the detector returns.
        const std::vector<float> plane = c.plane();
        std::span<const float> slice(plane);
        if (c.slice_len != std::size_t(-1)) slice = slice.first(c.slice_len);
        c.check(detect::detect_blobs(slice, c.width, c.height, c.max_stars, detect::keep_all));
    }
}

// Seed and growth thresholds are exact: a pixel at background + 4 noise seeds,
// a neighbour at background + 2.5 noise does not join. A -3/0 pattern gives
// background 0 and MAD 3 (noise 1.4826 x 3, whose 2.5 and 4 multiples are floats).
TEST(DetectBlobs, ThresholdsAreInclusiveForSeedsExclusiveForGrowth) {
    const float noise = 1.4826f * 3.0f;
    const float seed = 4.0f * noise;
    const float grow = float(2.5 * double(noise));
    // Guards the test itself: if the product were rounded on its way to float, the pixel meant to
    // sit exactly on the growth threshold would lie beside it.
    ASSERT_EQ(double(grow), 2.5 * double(noise));
    const float above = std::nextafter(grow, 100.0f);
    auto plane = [&](float seed_value) {
        std::vector<float> p(64 * 64);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = (i % 2) ? 0.0f : -3.0f;
        // The seed and the two pixels in the row below make the star; the pixel to the seed's
        // right touches them but must not join. Four changed pixels out of 4096 leave the
        // background and MAD as they were.
        p[30 * 64 + 30] = seed_value;
        p[30 * 64 + 31] = grow;  // exactly at the growth threshold: stays out
        p[31 * 64 + 30] = above;
        p[31 * 64 + 31] = above;
        return p;
    };
    const auto hit = detect::detect_blobs(plane(seed), 64, 64, 10, detect::keep_all);
    ASSERT_EQ(hit.size(), 1u);
    // Background is 0, so the flux is the plain sum of the three pixels. Had the pixel at the
    // growth threshold joined, the sum would be larger.
    EXPECT_EQ(hit[0].flux, double(seed) + 2.0 * double(above));
    // One float step below the seed threshold. The two pixels above the growth threshold remain,
    // but growth needs a seed to start from.
    const auto miss =
        detect::detect_blobs(plane(std::nextafter(seed, 0.0f)), 64, 64, 10, detect::keep_all);
    EXPECT_TRUE(miss.empty());
}

TEST(DetectBlobs, FilterDecidesAndTextIsDropped) {
    auto p = noise_plane(256, 128, 100, 5);
    add_star(p, 256, 60, 60, 3000, 2.0);
    // Nearly all 480 pixels of the bar lie close to its maximum, while a star has few near its
    // peak; no_text_filter judges by that share.
    for (std::size_t r = 40; r < 80; ++r)  // a flat-topped 12 x 40 bar
        for (std::size_t c = 150; c < 162; ++c) p[r * 256 + c] += 3000;
    EXPECT_EQ(detect::detect_blobs(p, 256, 128, 10, detect::keep_all).size(), 2u);
    const auto kept = detect::detect_blobs(p, 256, 128, 10, detect::no_text_filter);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NEAR(kept[0].x, 60, 0.1);
    EXPECT_TRUE(detect::detect_blobs(p, 256, 128, 10, [](auto) { return false; }).empty());
}

// One scan for the two lists gives each exactly as its own call does,
// also when the cap makes the balanced pick choose.
TEST(DetectBlobs, OneScanGivesBothListsAsTheirOwnCalls) {
    auto p = noise_plane(512, 256, 100, 9);
    // The remainders scatter 40 stars over x 20 to 489 and y 20 to 234 without a random generator,
    // and peak and width vary so that the fluxes differ.
    for (int k = 0; k < 40; ++k)
        add_star(p, 512, 20 + (k * 53) % 470, 20 + (k * 37) % 215, 800 + 150 * k, 1.5 + 0.05 * (k % 7));
    for (std::size_t r = 100; r < 140; ++r)  // flat-topped bars, as text
        for (std::size_t c : {300u, 400u})
            for (std::size_t d = 0; d < 12; ++d) p[r * 512 + c + d] += 3000;
    auto same = [](const std::vector<DetectedStar>& a, const std::vector<DetectedStar>& b) {
        // Ends only this lambda on a length mismatch, which keeps the loop from reading past the
        // shorter list. The values are compared exactly, as both routes should do the same
        // arithmetic.
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].x, b[i].x);
            EXPECT_EQ(a[i].y, b[i].y);
            EXPECT_EQ(a[i].flux, b[i].flux);
        }
    };
    // 2000 leaves both lists uncut; 17 is below the number of stars, so the pick has to choose.
    for (std::size_t cap : {std::size_t(2000), std::size_t(17)}) {
        const auto both = detect::detect_blobs_twice(p, 512, 256, cap, detect::no_text_filter);
        same(both.all, detect::detect_blobs(p, 512, 256, cap, detect::keep_all));
        same(both.kept, detect::detect_blobs(p, 512, 256, cap, detect::no_text_filter));
        // Not checked for 17, where both lists can be full and equally long although the bars were
        // dropped.
        if (cap > 100) EXPECT_GT(both.all.size(), both.kept.size());  // the bars are dropped
    }
    const auto none = detect::detect_blobs_twice(std::vector<float>(16 * 16, 1.0f), 16, 16, 10, detect::keep_all);
    EXPECT_TRUE(none.all.empty());
    EXPECT_TRUE(none.kept.empty());
}

TEST(DetectBinning, BinPlaneMeansFiniteValues) {
    // 5 x 3 plane binned by 2 -> 3 x 2; a block of only NaN bins to 0.
    const std::vector<float> p{1, 3, 5, 7, 9,  //
                               kNaN, 5, kNaN, kNaN, 1,   //
                               2, 2, kNaN, kNaN, 4};
    // Each block averages its finite values only: the first holds 1, 3 and 5 beside a NaN, so 9 /
    // 3 = 3. Blocks cut off by the right or lower edge divide by what they have, as 9 and 1 give 5
    // and the lone corner gives 4.
    const auto b2 = detect::bin_plane(p, 5, 3, 2);
    ASSERT_EQ(b2.width, 3u);
    ASSERT_EQ(b2.height, 2u);
    EXPECT_EQ(b2.data, (std::vector<float>{3, 6, 5, 2, 0, 4}));
    const auto b1 = detect::bin_plane(p, 5, 3, 0);  // 0 counts as 1: a copy
    ASSERT_EQ(b1.data.size(), 15u);
    // Index 5 starts the second row. At factor 1 the NaN survives, unlike in a larger block
    // without finite values, which becomes 0.
    EXPECT_TRUE(std::isnan(b1.data[5]));
}

TEST(DetectBinning, GaussianSmoothKeepsConstantsAndFlux) {
    const std::vector<float> flat(40 * 30, 7.0f);
    // Holds up to the borders too, where a kernel that lost weight outside the plane would darken
    // the edge.
    for (float v : detect::gaussian_smooth(flat, 40, 30, 5.0)) EXPECT_NEAR(v, 7.0f, 1e-5);
    std::vector<float> dot(41 * 41, 0.0f);
    // 20 px from each edge is 20 sigma, so no light reaches the border and the sum has to stay 1.
    dot[20 * 41 + 20] = 1.0f;
    const auto s = detect::gaussian_smooth(dot, 41, 41, 1.0);
    double sum = 0;
    for (float v : s) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_NEAR(s[20 * 41 + 21], s[21 * 41 + 20], 1e-9);
    EXPECT_GT(s[20 * 41 + 20], s[20 * 41 + 21]);
}

TEST(DetectBinning, PreconditionsGiveEmptyLists) {
    const auto p = noise_plane(100, 100, 100, 5);
    using Fn = std::vector<DetectedStar> (*)(std::span<const float>, std::size_t, std::size_t,
                                              std::size_t, std::size_t);
    // Both functions have the same signature and refuse the same inputs: a side of 31, one value
    // too few, and a cap of 0.
    for (Fn fn : {Fn(&detect::find_peaks), Fn(&detect::detect_binned)}) {
        EXPECT_TRUE(fn(p, 31, 100, 2, 10).empty());
        EXPECT_TRUE(fn(std::span<const float>(p).first(100 * 100 - 1), 100, 100, 2, 10).empty());
        EXPECT_TRUE(fn(p, 100, 100, 2, 0).empty());
    }
}

TEST(DetectPeaks, SinglePixelConstantPlaneBorderAndCap) {
    std::vector<float> p(64 * 48, 10.0f);
    EXPECT_TRUE(detect::find_peaks(p, 64, 48, 1, 10).empty());  // nothing strictly smaller
    p[20 * 64 + 30] = 50.0f;
    // Brighter than the expected peak, so the single result at (30, 20) shows that the border rule
    // removed it.
    p[1 * 64 + 5] = 80.0f;  // too close to the border (d = 1)
    const auto one = detect::find_peaks(p, 64, 48, 1, 10);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].x, 30.0);
    EXPECT_EQ(one[0].y, 20.0);
    EXPECT_GT(one[0].flux, 0.0);
    // A factor of 0 acts as 1, as in bin_plane.
    const auto zero = detect::find_peaks(p, 64, 48, 0, 10);
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero[0].x, 30.0);

    // A grid of 400 peaks, capped at 150: largest responses first.
    std::vector<float> g(170 * 170, 0.0f);
    // A 20 x 20 grid with 8 px spacing, from 5 to 157. Heights run from 1 to 37 and then repeat,
    // giving ten or eleven peaks of each height, so the tie order below gets exercised.
    for (int k = 0; k < 400; ++k) g[std::size_t(5 + (k / 20) * 8) * 170 + std::size_t(5 + (k % 20) * 8)] = float(1 + k % 37);
    const auto capped = detect::find_peaks(g, 170, 170, 1, 150);
    ASSERT_EQ(capped.size(), 150u);
    for (std::size_t i = 0; i + 1 < capped.size(); ++i) {
        EXPECT_GE(capped[i].flux, capped[i + 1].flux);
        if (capped[i].flux == capped[i + 1].flux) {  // ties in row-major scan order
            EXPECT_TRUE(capped[i].y < capped[i + 1].y ||
                        (capped[i].y == capped[i + 1].y && capped[i].x < capped[i + 1].x));
        }
    }
}

TEST(DetectBinned, MapsBackToFullFrame) {
    // Width 100 with d = 3: the last binned column covers column 99 only.
    auto p = noise_plane(100, 120, 100, 3);
    // The second star sits on the last column and loses about half its light, but must still be
    // found.
    add_star(p, 100, 40.0, 50.0, 3000, 3.0);
    add_star(p, 100, 99.0, 90.0, 3000, 3.0);
    const auto full = detect::detect_blobs(p, 100, 120, 10, detect::keep_all);
    const auto binned = detect::detect_binned(p, 100, 120, 3, 10);
    ASSERT_EQ(binned.size(), 2u);
    ASSERT_EQ(full.size(), 2u);
    for (const DetectedStar& s : binned) {
        // The middle of a full block at binned column 33 would be 33 x 3 + 1 = 100, outside the
        // frame, so positions must not pass the last column and row.
        EXPECT_LE(s.x, 99.0);
        EXPECT_LE(s.y, 119.0);
    }
    // Picked by position instead of by rank, so the check does not depend on which star comes out
    // brighter.
    const DetectedStar& centre = binned[0].x < 60 ? binned[0] : binned[1];
    EXPECT_NEAR(centre.x, 40.0, 0.5);
    EXPECT_NEAR(centre.y, 50.0, 0.5);
    EXPECT_GE(binned[0].flux, binned[1].flux);
}

}  // namespace
