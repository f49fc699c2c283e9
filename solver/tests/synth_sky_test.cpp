// The synthetic sky renderer itself: its projection, truth list and noise.
#include <gtest/gtest.h>

#include <cmath>

#include "synth_sky.hpp"

namespace {

namespace sky = sorvenna::testing;

TEST(SynthSky, CatalogueLoadsWhole) {
    const auto& cat = sky::star_catalog();
    EXPECT_EQ(cat.size(), 594950u);  // the whole merged file
    EXPECT_NEAR(cat.front().mag, -1.45, 1e-9);  // the brightest star first
    EXPECT_EQ(&cat, &sky::star_catalog());     // loaded once
}

TEST(SynthSky, TanProjectionMatchesReferenceValues) {
    // Reference pixels from an independent TAN implementation (CD matrix
    // -20"/px on both axes, reference pixel at the frame centre).
    const sky::Camera cam{.ra_deg = 83.8, .dec_deg = -5.4, .scale_arcsec = 20};
    auto p = sky::sky_to_pixel(cam, 1001, 1001, 84.5, -4.0);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, 374.26320343, 1e-6);
    EXPECT_NEAR(p->y, 248.00343119, 1e-6);
    p = sky::sky_to_pixel(cam, 1001, 1001, 80.0, -9.5);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, 1177.32046856, 1e-6);
    EXPECT_NEAR(p->y, 1242.9802331, 1e-6);
    sky::Camera flipped = cam;
    flipped.mirrored = true;
    p = sky::sky_to_pixel(flipped, 1001, 1001, 84.5, -4.0);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, 625.73679657, 1e-6);
    EXPECT_FALSE(sky::sky_to_pixel(cam, 1001, 1001, 83.8 + 180, 5.4));  // behind the plane

    // Rotation 90: the picture's up direction points east.
    sky::Camera turned = cam;
    turned.rotation_deg = 90;
    const auto east = sky::sky_to_pixel(turned, 1001, 1001, 84.0, -5.4);
    ASSERT_TRUE(east);
    EXPECT_LT(east->y, 500.0);
    EXPECT_NEAR(east->x, 500.0, 0.5);
}

TEST(SynthSky, PixelToSkyInvertsDistortedCameras) {
    const sky::Camera cams[] = {
        {.ra_deg = 10, .dec_deg = 80, .scale_arcsec = 35, .rotation_deg = 33},
        {.ra_deg = 359.9, .dec_deg = -20, .scale_arcsec = 600, .rotation_deg = -120, .mirrored = true,
         .k1 = -0.08, .k2 = 0.01, .k3 = 0.002, .wobble_px = 3},
    };
    for (const sky::Camera& cam : cams) {
        for (double x : {0.0, 317.5, 799.0})
            for (double y : {0.0, 222.2, 599.0}) {
                const sky::SkyPos s = sky::pixel_to_sky(cam, 800, 600, {x, y});
                const auto back = sky::sky_to_pixel(cam, 800, 600, s.ra_deg, s.dec_deg);
                ASSERT_TRUE(back);
                EXPECT_NEAR(back->x, x, 1e-6);
                EXPECT_NEAR(back->y, y, 1e-6);
            }
    }
}

TEST(SynthSky, StrongBarrelDropsSkyBeyondTheTurningRadius) {
    // The radial terms act on n = r / f, f the focal length in pixels (here
    // 10 arcminutes per pixel, f = 343.8 px, a 93-degree diagonal):
    // r (1 - 0.25 n^2) peaks at n = sqrt(4 / 3); sky further out would fold back inwards.
    const sky::Camera plain{.ra_deg = 120, .dec_deg = 30, .scale_arcsec = 600, .rotation_deg = 20};
    sky::Camera barrel = plain;
    barrel.k1 = -0.25;
    const std::size_t w = 600, h = 400;
    const double F = 1 / (600.0 / 206264.80624709636), cx = 299.5, cy = 199.5;
    const double turn = std::sqrt(4.0 / 3.0);
    for (const double u : {0.5, 1.0, 1.15, 1.16, 1.6, 2.0, 3.0})
        for (const double dir : {0.3, 2.5}) {
            const double r = u * F;
            const sky::SkyPos s = sky::pixel_to_sky(plain, w, h, {cx + r * std::cos(dir), cy + r * std::sin(dir)});
            const auto p = sky::sky_to_pixel(barrel, w, h, s.ra_deg, s.dec_deg);
            EXPECT_EQ(p.has_value(), u < turn) << "u " << u;
            if (p) {
                EXPECT_NEAR(std::hypot(p->x - cx, p->y - cy), r * (1 - 0.25 * u * u), 1e-6);
            }
        }
}

TEST(SynthSky, RenderTruthNoiseAndClutter) {
    sky::Scene s;
    s.camera = {.ra_deg = 290, .dec_deg = 15, .scale_arcsec = 30};
    s.width = 300;
    s.height = 200;
    s.psf = {sky::PsfShape::Gaussian, 3.0};
    s.background = 500;
    s.read_noise = 5;
    s.gain = 2;
    s.flux_mag10 = sky::flux_for_peak_snr(s, 20.0);
    s.saturation = 3000;
    s.hot = {.count = 5, .level = 1000};
    s.text = {.x = 10, .y = 10, .chars = 3, .stroke_px = 2, .level = 800};
    const sky::Frame f = sky::render(s);
    ASSERT_EQ(f.pixels.size(), 300u * 200u);
    EXPECT_NEAR(f.noise_sigma, std::sqrt(25.0 + 250.0), 1e-12);
    ASSERT_GT(f.stars.size(), 20u);
    for (std::size_t i = 0; i + 1 < f.stars.size(); ++i) EXPECT_GE(f.stars[i].flux, f.stars[i + 1].flux);
    std::size_t saturated = 0;
    for (const sky::TruthStar& t : f.stars) {
        saturated += t.saturated;
        // Peak SNR 20 at magnitude 10 for a star centred on a pixel, less off-centre.
        if (!t.inside) continue;
        const double centred = 20.0 * std::pow(10.0, -0.4 * (t.mag - 10.0));
        EXPECT_LE(t.peak_snr, centred * (1 + 1e-9));
        EXPECT_GE(t.peak_snr, 0.5 * centred);
    }
    EXPECT_GT(saturated, 0u);
    float top = 0;
    for (float v : f.pixels) top = std::max(top, v);
    EXPECT_EQ(top, 3000.0f);
    EXPECT_EQ(f.hot_pixels.size(), 5u);
    ASSERT_EQ(f.clutter.size(), 1u);

    // The sky far from stars has the stated mean and noise; the seed repeats the frame.
    s.hot = {};
    s.text = {};
    const sky::Frame c = sky::render(s);
    EXPECT_EQ(sky::render(s).pixels, c.pixels);
    s.seed = 2;
    EXPECT_NE(sky::render(s).pixels, c.pixels);
    double sum = 0, sq = 0;
    std::size_t n = 0;
    for (std::size_t y = 100; y < 200; ++y)
        for (std::size_t x = 150; x < 300; ++x) {
            bool near = false;
            for (const sky::TruthStar& t : f.stars) near = near || std::hypot(t.x - x, t.y - y) < 12;
            if (near) continue;
            const double v = c.pixels[y * 300 + x];
            sum += v;
            sq += v * v;
            ++n;
        }
    ASSERT_GT(n, 2000u);
    const double mean = sum / double(n);
    EXPECT_NEAR(mean, 500.0, 1.5);
    EXPECT_NEAR(std::sqrt(sq / double(n) - mean * mean), f.noise_sigma, 0.06 * f.noise_sigma);
}

// Fisheye lenses of every law and panoramas of every altitude law map their
// own pixels back through the sky; circles, horizons and the truth grid
// leave out what shows no sky.
TEST(SynthSky, FisheyeAndPanoramaCamerasRoundTrip) {
    struct Case {
        sky::Projection projection;
        sky::FisheyeLaw lens;
        sky::CylinderLaw law;
        bool mirrored;
    };
    const Case cases[] = {
        {sky::Projection::Fisheye, sky::FisheyeLaw::Equidistant, {}, false},
        {sky::Projection::Fisheye, sky::FisheyeLaw::Equisolid, {}, true},
        {sky::Projection::Fisheye, sky::FisheyeLaw::Stereographic, {}, false},
        {sky::Projection::Fisheye, sky::FisheyeLaw::Polynomial, {}, true},
        {sky::Projection::Cylinder, {}, sky::CylinderLaw::PlateCarree, false},
        {sky::Projection::Cylinder, {}, sky::CylinderLaw::Tangent, true},
        {sky::Projection::Cylinder, {}, sky::CylinderLaw::Mercator, false},
    };
    for (const auto& c : cases) {
        sky::Camera cam;
        cam.projection = c.projection;
        cam.ra_deg = 120;
        cam.dec_deg = -35;
        cam.rotation_deg = 30;
        cam.mirrored = c.mirrored;
        cam.fisheye.law = c.lens;
        cam.fisheye.field_deg = 170;
        cam.fisheye.a3 = -0.05;
        cam.fisheye.centre_dx = 12;
        cam.fisheye.centre_dy = -7;
        cam.panorama.law = c.law;
        cam.panorama.mirrored = c.mirrored;
        cam.panorama.zenith_ra_deg = 40;
        cam.panorama.zenith_dec_deg = 20;
        const std::size_t w = 1200, h = 800;
        for (const sky::Pixel p : {sky::Pixel{10, 10}, sky::Pixel{600, 400}, sky::Pixel{1190, 20}, sky::Pixel{300, 790}}) {
            const auto s = sky::pixel_to_sky(cam, w, h, p);
            const auto q = sky::sky_to_pixel(cam, w, h, s.ra_deg, s.dec_deg);
            ASSERT_TRUE(q);
            EXPECT_NEAR(q->x, p.x, 1e-6);
            EXPECT_NEAR(q->y, p.y, 1e-6);
        }
    }
    // A circular all-sky frame: black outside its circle, the horizon ring
    // beyond 85 degrees off the zenith, no grid sample there.
    sky::Camera all;
    all.projection = sky::Projection::Fisheye;
    all.fisheye.circular = true;
    all.fisheye.field_deg = 180;
    all.fisheye.horizon_deg = 85;
    EXPECT_FALSE(sky::shows_sky(all, 1000, 800, {20, 20}));
    EXPECT_TRUE(sky::shows_sky(all, 1000, 800, {500, 400}));
    EXPECT_FALSE(sky::shows_sky(all, 1000, 800, {500, 4}));
    for (const auto& g : sky::truth_grid(all, 1000, 800, 48, 32))
        EXPECT_LE(std::hypot(g.x - 499.5, g.y - 399.5), 400 * 85 / 90.0 + 1);
    // A panorama's foreground below its hilly horizon.
    sky::Camera pano;
    pano.projection = sky::Projection::Cylinder;
    pano.panorama.foreground = true;
    pano.panorama.horizon_deg = 5;
    pano.panorama.hills_deg = 3;
    EXPECT_FALSE(sky::shows_sky(pano, 3000, 900, {1500, 890}));
    EXPECT_TRUE(sky::shows_sky(pano, 3000, 900, {1500, 100}));
}

}  // namespace
