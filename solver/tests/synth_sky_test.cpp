// The synthetic sky renderer itself: its projection, truth list and noise.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "synth_scenes.hpp"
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

// The ready-made landscapes: stars and truth samples only above the
// horizon, a ground darker than the sky (or lit and speckled), and the sky
// unchanged when the Milky Way or the lit ground is switched.
TEST(SynthSky, LandscapesShowStarsOnlyAboveTheHorizon) {
    const struct {
        sky::LandscapeSet set;
        std::size_t n, width, height;
    } cases[] = {
        {sky::LandscapeSet::ArchPanorama, 0, 1200, 0},      // levelled plate carree
        {sky::LandscapeSet::ArchPanorama, 1, 1200, 0},      // rolled Mercator
        {sky::LandscapeSet::ArchFisheye, 1, 1200, 800},     // rolled fisheye family
        {sky::LandscapeSet::FisheyeLandscape, 0, 1200, 800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "set " << int(c.set) << " frame " << c.n);
        sky::LandscapeRequest req{.set = c.set, .n = c.n, .seed = 5, .width = c.width, .height = c.height};
        const sky::LandscapeScene ls = sky::landscape_scene(req);
        const sky::Camera& cam = ls.scene.camera;
        const std::size_t w = ls.scene.width, h = ls.scene.height;
        const sky::Frame f = sky::render(ls.scene);
        ASSERT_GT(f.stars.size(), 200u);
        for (const sky::TruthStar& st : f.stars) {
            const sky::AltAz a = sky::alt_az(cam.landscape, st.ra_deg, st.dec_deg);
            ASSERT_GE(a.alt_deg, sky::horizon_altitude_deg(cam.landscape, a.az_deg) - 1e-9);
            ASSERT_LE(st.mag, ls.scene.mag_limit);
        }
        // The sky as seen from the ground (east to the left of north): the
        // picture's right and up directions turn the wrong way round the
        // line of sight for a mirrored view.
        const auto dir = [&](double x, double y) {
            const sky::SkyPos p = sky::pixel_to_sky(cam, w, h, {x, y});
            const double a = p.ra_deg * std::numbers::pi / 180, d = p.dec_deg * std::numbers::pi / 180;
            return std::array<double, 3>{std::cos(d) * std::cos(a), std::cos(d) * std::sin(a), std::sin(d)};
        };
        const double mx = 0.5 * double(w), my = 0.3 * double(h);
        const auto v0 = dir(mx, my), vr = dir(mx + 5, my), vu = dir(mx, my - 5);
        const std::array<double, 3> r{vr[0] - v0[0], vr[1] - v0[1], vr[2] - v0[2]};
        const std::array<double, 3> u{vu[0] - v0[0], vu[1] - v0[1], vu[2] - v0[2]};
        const std::array<double, 3> n{r[1] * u[2] - r[2] * u[1], r[2] * u[0] - r[0] * u[2], r[0] * u[1] - r[1] * u[0]};
        EXPECT_LT(n[0] * v0[0] + n[1] * v0[1] + n[2] * v0[2], 0.0) << "a mirrored sky";

        ASSERT_GT(f.grid.size(), 300u);
        for (const sky::GridSample& g : f.grid) ASSERT_TRUE(sky::shows_sky(cam, w, h, {g.x, g.y}));
        // Ground pixels (the bottom row's middle) are darker than the sky.
        const double ground = f.pixels[(h - 1) * w + w / 2], sky_top = f.pixels[w / 2];
        EXPECT_FALSE(sky::shows_sky(cam, w, h, {double(w / 2), double(h - 1)}));
        EXPECT_LT(ground, 0.5 * sky_top);

        // The same sky without the Milky Way and over a lit ground.
        if (&c != &cases[0]) continue;
        req.milky_way = false;
        const sky::Frame bare = sky::render(sky::landscape_scene(req).scene);
        req.milky_way = true;
        req.lit = true;
        const sky::Frame lit = sky::render(sky::landscape_scene(req).scene);
        ASSERT_EQ(bare.stars.size(), f.stars.size());
        ASSERT_EQ(lit.stars.size(), f.stars.size());
        for (std::size_t k = 0; k < f.stars.size(); k += 97) {
            EXPECT_EQ(bare.stars[k].x, f.stars[k].x);
            EXPECT_EQ(lit.stars[k].y, f.stars[k].y);
        }
        double mw = 0, ground_lit = 0, ground_dark = 0;
        for (std::size_t i = 0; i < w * h; ++i) {
            mw += f.pixels[i] - bare.pixels[i];
            const bool on_ground = i / w == h - 1;
            if (on_ground) ground_lit += lit.pixels[i], ground_dark += f.pixels[i];
        }
        EXPECT_GT(mw / double(w * h), 0.005 * ls.scene.background);
        EXPECT_GT(ground_lit, 3 * ground_dark);
    }
}

// The fisheye family: the optical axis within half a degree of the
// galactic pole below the horizon, the galactic equator on the circle of
// radius f (theta + a3 theta^3) at theta = 90 degrees about it, its top
// 12 to 25 % of the height below the top edge, the zenith straight up
// from the centre on a levelled frame.
TEST(SynthSky, ArchFisheyeFollowsTheFamilysGeometry) {
    for (std::size_t n : {0u, 1u, 2u}) {
        SCOPED_TRACE(n);
        const sky::LandscapeScene ls = sky::landscape_scene(
            {.set = sky::LandscapeSet::ArchFisheye, .n = n, .seed = 9, .width = 1500, .height = 1000});
        const sky::Camera& cam = ls.scene.camera;
        const sky::FisheyeLens& F = cam.fisheye;
        ASSERT_GT(F.a3, 0.08 - 1e-12);
        ASSERT_LT(F.a3, 0.16 + 1e-12);
        const double cx = 749.5 + F.centre_dx, cy = 499.5 + F.centre_dy, f = F.focal_px;
        const double half_pi = std::numbers::pi / 2;
        const double radius = f * (half_pi + F.a3 * half_pi * half_pi * half_pi);
        const double slack = f * (1 + 3 * F.a3 * half_pi * half_pi) * 0.5 * std::numbers::pi / 180 + 1e-6;
        // Which pole is below the horizon: the one the camera looks at.
        const sky::SkyPos ngp = sky::from_galactic(0, 90), sgp = sky::from_galactic(0, -90);
        const bool south_down = sky::alt_az(cam.landscape, ngp.ra_deg, ngp.dec_deg).alt_deg > 0;
        const sky::SkyPos pole = south_down ? sgp : ngp;
        const auto c = sky::sky_to_pixel(cam, 1500, 1000, pole.ra_deg, pole.dec_deg);
        ASSERT_TRUE(c);
        EXPECT_LE(std::hypot(c->x - cx, c->y - cy), f * 0.5 * std::numbers::pi / 180 + 1e-6);
        double top = 1e9;
        for (double l = 0; l < 360; l += 0.25) {
            const sky::SkyPos e = sky::from_galactic(l, 0);
            const auto p = sky::sky_to_pixel(cam, 1500, 1000, e.ra_deg, e.dec_deg);
            ASSERT_TRUE(p);
            ASSERT_NEAR(std::hypot(p->x - cx, p->y - cy), radius, slack);
            top = std::min(top, p->y);
        }
        EXPECT_GE(top, 0.12 * 1000 - slack - 1);
        EXPECT_LE(top, 0.25 * 1000 + slack + 1);
        if (n % 2 == 0) {
            const auto z = sky::sky_to_pixel(cam, 1500, 1000, cam.landscape.zenith_ra_deg, cam.landscape.zenith_dec_deg);
            ASSERT_TRUE(z);
            EXPECT_NEAR(z->x, cx, 1e-3 * f);
            EXPECT_LT(z->y, cy);
        }
    }
}

TEST(SynthSky, MilkyWayLiesAlongTheGalacticEquator) {
    // Reference positions: the galactic centre and the north galactic pole.
    const sky::Galactic gc = sky::galactic(266.40499, -28.93617);
    EXPECT_NEAR(std::remainder(gc.l_deg, 360.0), 0, 1e-3);
    EXPECT_NEAR(gc.b_deg, 0, 1e-3);
    EXPECT_NEAR(sky::galactic(192.85948, 27.12825).b_deg, 90, 1e-3);
    const sky::SkyPos back = sky::from_galactic(123.4, -56.7);
    const sky::Galactic again = sky::galactic(back.ra_deg, back.dec_deg);
    EXPECT_NEAR(again.l_deg, 123.4, 1e-9);
    EXPECT_NEAR(again.b_deg, -56.7, 1e-9);
    // Brighter on the equator than off it, and towards the centre than away
    // from it, where it is also wider.
    const auto mean = [](double l, double b) {
        double sum = 0;
        for (double dl = -10; dl <= 10; dl += 0.5) sum += sky::milky_way_light(3, l + dl, b);
        return sum / 41;
    };
    for (double l : {0.0, 60.0, 180.0, 300.0}) EXPECT_GT(mean(l, 0), 3 * mean(l, 30)) << l;
    EXPECT_GT(mean(10, 0), 1.5 * mean(180, 0));
    EXPECT_GT(mean(10, 8) / mean(10, 0), mean(180, 8) / mean(180, 0));
    // Along its crest the band is about as bright as the sky background
    // (the landscape's milky_way factor): 0.4 and more at the anticentre,
    // brighter towards the centre.
    double crest = 0;
    for (int l = 0; l < 360; ++l) crest += sky::milky_way_light(3, l, 0) / 360;
    EXPECT_GT(crest, 0.5);
    EXPECT_LT(crest, 2.0);
    EXPECT_GT(mean(180, 0), 0.3);
    EXPECT_LT(mean(180, 0), 1.2);
}

}  // namespace
