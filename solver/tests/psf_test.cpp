#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "picture/image.hpp"
#include "stars/psf.hpp"

namespace {

using sorvenna::detect::DetectedStar;
using sorvenna::image::LumaImage;
namespace psf = sorvenna::psf;

// Noise-free Gaussian star (point-sampled) on a flat background. A far brighter
// pixel in the corner sets the frame's saturation level well above the star
// (the brightest star of a frame always counts as saturated).
LumaImage star_image(std::size_t w, std::size_t h, double x, double y, double peak,
                     double sx = 1.8, double sy = 1.8, float sky = 100.0f) {
    LumaImage img{std::vector<float>(w * h, sky), w, h, {}};
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c) {
            const double dx = double(c) - x, dy = double(r) - y;
            img.data[r * w + c] += float(peak * std::exp(-0.5 * (dx * dx / (sx * sx) + dy * dy / (sy * sy))));
        }
    img.data[0] = 1e6f;
    return img;
}

std::size_t total(const psf::CentroidCounts& c) {
    return c.refined + c.saturated + c.blend + c.edge_rejected;
}

TEST(PsfRefine, EdgeLimitsOfTheMeasuringBox) {
    const LumaImage img = star_image(100, 40, 50, 20, 1000);
    struct Case {
        double x;
        bool measured;
    } cases[] = {{6.6, true}, {6.4, false}, {92.0, true}, {93.0, false}, {std::nan(""), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        const DetectedStar s{c.x, 20, 1};
        const auto r = psf::refine_centroids(img, std::span(&s, 1));
        EXPECT_EQ(r.counts.edge_rejected, c.measured ? 0u : 1u);
        EXPECT_EQ(total(r.counts), 1u);
    }
}

TEST(PsfRefine, SymmetricStarKeepsItsPositionAndSubpixelStarsConverge) {
    const LumaImage centred = star_image(64, 64, 30, 31, 1000);
    const DetectedStar s{30, 31, 77};
    const auto r = psf::refine_centroids(centred, std::span(&s, 1));
    ASSERT_EQ(r.stars.size(), 1u);
    EXPECT_NEAR(r.stars[0].x, 30.0, 1e-12);
    EXPECT_NEAR(r.stars[0].y, 31.0, 1e-12);
    EXPECT_EQ(r.stars[0].flux, 77.0);

    // A detection 0.3 px off is pulled to within a tenth of that of the centre.
    const LumaImage off = star_image(64, 64, 30.3, 31.6, 1000);
    const DetectedStar d{30.0, 31.3, 5};
    const auto q = psf::refine_centroids(off, std::span(&d, 1));
    ASSERT_EQ(q.stars.size(), 1u);
    EXPECT_NEAR(q.stars[0].x, 30.3, 0.03);
    EXPECT_NEAR(q.stars[0].y, 31.6, 0.03);
}

TEST(PsfRefine, SaturationBlendAndFlatBoxes) {
    // The brightest pixel of the frame is in another star; a core touching 98 %
    // of it is saturated even though its own peak lies elsewhere.
    LumaImage img = star_image(80, 40, 20, 20, 1000);
    img.data[0] = 0;
    img.data[20 * 80 + 60] = 5000;
    img.data[21 * 80 + 45] = 0.98f * 5000;
    const std::vector<DetectedStar> in{{20, 20, 3}, {44, 20, 2}, {60, 20, 1}};
    auto r = psf::refine_centroids(img, in);
    EXPECT_EQ(r.counts.saturated, 2u);
    EXPECT_EQ(r.counts.refined, 1u);

    // An elongated star (widths 5 : 0.5) and a box without signal.
    LumaImage stretched = star_image(64, 64, 30, 30, 1000, 5.0, 0.5);
    const DetectedStar e{30, 30, 1};
    r = psf::refine_centroids(stretched, std::span(&e, 1));
    EXPECT_EQ(r.counts.blend, 1u);

    LumaImage flat{std::vector<float>(64 * 64, 10.0f), 64, 64, {}};
    flat.data[0] = 20.0f;
    const DetectedStar f{30.25, 29.75, 1};
    r = psf::refine_centroids(flat, std::span(&f, 1));
    ASSERT_EQ(r.stars.size(), 1u);
    EXPECT_EQ(r.stars[0].x, 30.25);
    EXPECT_EQ(r.stars[0].y, 29.75);

    // A detection far from the light it is pulled to is a displaced blend.
    const LumaImage neighbour = star_image(64, 64, 36, 30, 1000, 1.2, 1.2, 0.0f);
    const DetectedStar n{30.9, 30, 1};
    r = psf::refine_centroids(neighbour, std::span(&n, 1));
    EXPECT_EQ(r.counts.blend, 1u);
}

TEST(PsfRefine, ShapeLimitAndSummary) {
    EXPECT_EQ(psf::elongation(9, 1, 0), 3.0);
    EXPECT_GT(psf::elongation(9.1, 1, 0), 3.0);
    EXPECT_EQ(psf::elongation(0, 0, 0), 1.0);
    const auto r = psf::refine_centroids(star_image(32, 32, 16, 16, 10), {});
    EXPECT_TRUE(r.stars.empty());
    EXPECT_EQ(psf::centroid_summary(r.counts), "centroids: 0 refined, 0 saturated, 0 blend, 0 edge rejected");
    EXPECT_EQ(psf::centroid_summary({1, 2, 3, 4}), "centroids: 1 refined, 2 saturated, 3 blend, 4 edge rejected");
}

TEST(PsfRefine, ShortPlaneIsNeverRead) {
    LumaImage img = star_image(64, 64, 30, 30, 1000);
    img.data.resize(100);
    const DetectedStar s{30, 30, 1};
    const auto r = psf::refine_centroids(img, std::span(&s, 1));
    EXPECT_EQ(r.counts.edge_rejected, 1u);
}

}  // namespace
