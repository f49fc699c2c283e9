// Model evaluation of a Solution between sky and pixel, its control grid and
// its export SIP.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "models/cylinder.hpp"
#include "search/solver.hpp"
#include "wcs_fixtures.hpp"

using namespace wcs_fixtures;
using sorvenna::fitwcs::SipPolynomials;
using sorvenna::solver::Solution;

namespace {

double sep_px(const Solution& s, std::array<double, 2> a, std::array<double, 2> b) {
    const Vec3 u = radec(a[0], a[1]), v = radec(b[0], b[1]);
    const Vec3 c{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    return std::atan2(std::sqrt(dot3(c, c)), dot3(u, v)) / kDeg * 3600 / s.scale_arcsec_px;
}

SipPolynomials model_sip(unsigned order) {
    SipPolynomials s;
    s.order = order;
    s.a[2][0] = 2e-7;
    s.a[1][1] = -1e-7;
    s.b[0][2] = 1.5e-7;
    s.a[3][0] = 2e-9;
    s.b[1][2] = -1.2e-9;
    if (order >= 4) {
        s.a[2][2] = 1.5e-12;
        s.b[4][0] = -1e-12;
    }
    if (order >= 5) {
        s.a[5][0] = 2e-15;
        s.b[0][5] = 1.5e-15;
    }
    for (int p = 0; p < 6; ++p)
        for (int q = 0; q < 6; ++q) {
            s.ap[p][q] = -s.a[p][q];
            s.bp[p][q] = -s.b[p][q];
        }
    return s;
}

bool has_key(const Solution& s, std::string_view k) {
    for (auto& c : s.cards)
        if (c.key == k) return true;
    return false;
}

std::string value_of(const Solution& s, std::string_view k) {
    for (auto& c : s.cards)
        if (c.key == k) return c.value;
    return {};
}

}  // namespace

TEST(SolutionModel, TanFrameAndGnomonicMapping) {
    const Camera cam = make_camera(0, 90, 4, 30, false);
    Solution s = solution_of(cam);
    const auto f = s.tan_frame();
    EXPECT_EQ(f.e, (Vec3{0, 1, 0}));  // at the pole
    EXPECT_NEAR(f.rmax, 1000, 1e-12);
    EXPECT_NEAR(f.cd[0][0], cam.frame.cd[0][0], 1e-18);

    // No radial terms: exactly the gnomonic projection, both ways.
    const Camera c2 = make_camera(359.9, 10, 6, -20, true);
    s = solution_of(c2);
    for (const Pixel p : {Pixel{0, 0}, Pixel{1599, 1199}, Pixel{800.5, 3}}) {
        const auto sky = s.pixel_to_sky(p[0], p[1]);
        EXPECT_GE(sky[0], 0);
        EXPECT_LT(sky[0], 360);
        const auto back = s.sky_to_pixel(sky[0], sky[1]);
        ASSERT_TRUE(back);
        EXPECT_NEAR((*back)[0], p[0], 1e-7);
        EXPECT_NEAR((*back)[1], p[1], 1e-7);
        const auto q = c2.frame.project(radec(sky[0], sky[1]));
        EXPECT_NEAR((*q)[0], p[0], 1e-7);
        EXPECT_EQ(s.pixel_to_sky_base(p[0], p[1]), sky);
    }
    // 90 degrees from the reference point: no pixel.
    EXPECT_FALSE(s.sky_to_pixel(s.crval[0] + 90, 0));
    EXPECT_FALSE(s.sky_to_pixel_base(s.crval[0] + 180, -s.crval[1]));
}

TEST(SolutionModel, RadialTermsRoundTripAndFoldIsRejected) {
    Camera cam = make_camera(200, -45, 30, 10, false);
    cam.frame.k1 = -0.05;
    cam.frame.k2 = 0.01;
    Solution s = solution_of(cam);
    for (const Pixel p : {Pixel{0, 0}, Pixel{1599, 600}, Pixel{800, 1199}}) {
        const auto sky = s.pixel_to_sky(p[0], p[1]);
        const Vec3 truth = cam.vector_at(p);
        EXPECT_LT(sep_px(s, sky, {std::atan2(truth[1], truth[0]) / kDeg + 360, std::asin(truth[2]) / kDeg}), 1e-6);
        const auto back = s.sky_to_pixel(sky[0], sky[1]);
        ASSERT_TRUE(back);
        EXPECT_NEAR((*back)[0], p[0], 1e-6);
        EXPECT_NEAR((*back)[1], p[1], 1e-6);
    }
    // The reference point itself maps to the reference pixel.
    const auto c = s.sky_to_pixel(s.crval[0], s.crval[1]);
    ASSERT_TRUE(c);
    EXPECT_NEAR((*c)[0], s.crpix[0], 1e-6);

    // A strong negative k1 turns the radial law s (1 - s^2) over at
    // s = 1/sqrt(3), where it reaches 0.385: a sky point whose ideal radius is
    // 0.5 rmax lies beyond the turnover and has no pixel in the full model.
    s.k1 = s.k2 = 0;
    const auto inside = s.pixel_to_sky(s.crpix[0] + 0.3 * 1000, s.crpix[1]);
    const auto beyond = s.pixel_to_sky(s.crpix[0] + 0.5 * 1000, s.crpix[1]);
    s.k1 = -1.0;
    EXPECT_TRUE(s.sky_to_pixel(inside[0], inside[1]));
    EXPECT_FALSE(s.sky_to_pixel(beyond[0], beyond[1]));
    EXPECT_TRUE(s.sky_to_pixel_base(beyond[0], beyond[1]));  // the base model has no checks
}

TEST(SolutionModel, SipAndWarpSelection) {
    SipPolynomials two;
    two.order = 2;
    two.a[2][0] = 1e-6;
    EXPECT_EQ(two.apply(1000, 0), (std::pair<double, double>{1001, 0}));

    const Camera cam = make_camera(80, 20, 2, 15, false);
    Solution s = solution_of(cam);
    s.sip = model_sip(3);
    const auto sky = s.pixel_to_sky(1500, 1100);
    const auto back = s.sky_to_pixel(sky[0], sky[1]);
    ASSERT_TRUE(back);
    EXPECT_NEAR((*back)[0], 1500, 1e-6);
    EXPECT_NEAR((*back)[1], 1100, 1e-6);
    // The base model ignores the SIP.
    EXPECT_GT(sep_px(s, s.pixel_to_sky_base(1500, 1100), sky), 0.5);

    // With a warp the SIP is ignored in both directions; the warp is undone
    // by five fixed-point steps.
    sorvenna::warp::ResidualWarp w;
    w.nx = 3;
    w.ny = 3;
    w.w = 1600;
    w.h = 1200;
    w.dx = {0, 1, 2, 0.5, 1.5, 2.5, 1, 2, 3};
    w.dy = {-1, 0, 1, -1, 0, 1, -2, 0, 2};
    s.warp = w;
    const auto base = s.pixel_to_sky_base(700, 500);
    const auto m = s.sky_to_pixel_base(base[0], base[1]);
    ASSERT_TRUE(m);
    const auto full = s.sky_to_pixel(base[0], base[1]);
    ASSERT_TRUE(full);
    const auto [dx, dy] = w.displacement((*m)[0], (*m)[1]);
    EXPECT_NEAR((*full)[0], (*m)[0] + dx, 1e-9);
    EXPECT_NEAR((*full)[1], (*m)[1] + dy, 1e-9);
    const auto round = s.pixel_to_sky((*full)[0], (*full)[1]);
    EXPECT_LT(sep_px(s, round, base), 1e-3);
}

TEST(SolutionModel, FisheyeAndCylinderBranches) {
    Solution s;
    s.width = 2000;
    s.height = 1000;
    sorvenna::fisheye::FisheyeModel fe;
    fe.crpix = {1000, 500};
    fe.axis = {0, 0, 1};
    fe.e1 = {1, 0, 0};
    fe.e2 = {0, 1, 0};
    fe.f = 600;
    fe.a3 = -0.03;
    fe.tm = 1.7;
    s.fisheye = fe;
    const auto axis = s.pixel_to_sky(1000, 500);
    EXPECT_NEAR(axis[1], 90, 1e-9);
    const auto sky = s.pixel_to_sky(1700, 200);
    const auto back = s.sky_to_pixel(sky[0], sky[1]);
    ASSERT_TRUE(back);
    EXPECT_NEAR((*back)[0], 1700, 1e-6);
    EXPECT_NEAR((*back)[1], 200, 1e-6);
    EXPECT_FALSE(s.sky_to_pixel(0, -30));  // beyond the validity angle

    sorvenna::cylinder::CylinderModel cy;
    cy.crpix = {1000, 500};
    cy.s_az = 0.003;
    cy.s_alt = 0.003;
    cy.c3 = 0.05;
    cy.az_min = -1;
    cy.az_max = 1;
    cy.alt_min = -1;
    cy.alt_max = 1;
    s.cylinder = cy;  // the cylinder wins over the fisheye
    const auto cs = s.pixel_to_sky(1200, 300);
    const auto cb = s.sky_to_pixel(cs[0], cs[1]);
    ASSERT_TRUE(cb);
    EXPECT_NEAR((*cb)[0], 1200, 1e-6);
    EXPECT_NEAR((*cb)[1], 300, 1e-6);
    // Azimuth exactly at the domain edge is inside; beyond is not.
    s.cylinder->az_max = 0.5;
    EXPECT_TRUE(s.sky_to_pixel(0.5 / kDeg, 0));
    EXPECT_FALSE(s.sky_to_pixel(0.51 / kDeg, 0));
}

TEST(SolutionModel, ControlGridSpansOneStepBeyondTheFrame) {
    const Camera cam = make_camera(10, 10, 5, 0, false, 101, 51);
    Solution s = solution_of(cam);
    s.sample_control_grid();
    ASSERT_EQ(s.control_points.size(), 1225u);
    EXPECT_DOUBLE_EQ(s.control_points[0].x, -3.125);
    EXPECT_DOUBLE_EQ(s.control_points[0].y, -1.5625);
    EXPECT_DOUBLE_EQ(s.control_points[1].x, 0);
    EXPECT_DOUBLE_EQ(s.control_points[34].x, 103.125);
    EXPECT_DOUBLE_EQ(s.control_points[1224].y, 51.5625);
    const auto sky = s.pixel_to_sky(0, 0);
    EXPECT_EQ(s.control_points[36].ra_deg, sky[0]);
}

TEST(ExportSip, PureTanStopsAtOrderThreeAndRefreshesCardsOnce) {
    const Camera cam = make_camera(123, 45, 3, 25, false);
    Solution s = solution_of(cam);
    s.cards = sorvenna::fitwcs::wcs_cards(s.tan_frame(), s);
    s.cards.push_back({"OBJECT", "'M31'", ""});
    s.sample_control_grid();
    s.fit_export_sip();
    ASSERT_TRUE(s.export_sip);
    EXPECT_EQ(s.export_sip->order, 3u);
    EXPECT_LT(s.export_sip_max_px, 1e-6);
    EXPECT_EQ(value_of(s, "CTYPE1"), "'RA---TAN-SIP'");
    EXPECT_EQ(value_of(s, "CTYPE2"), "'DEC--TAN-SIP'");
    for (const char* k : {"A_ORDER", "B_ORDER", "AP_ORDER", "BP_ORDER"}) EXPECT_EQ(value_of(s, k), "3");
    EXPECT_EQ(s.cards[12].key, "OBJECT");  // other cards keep their order
    const auto n1 = s.cards.size();
    s.fit_export_sip();
    EXPECT_EQ(s.cards.size(), n1);
    int rms = 0, aorder = 0;
    for (auto& c : s.cards) {
        rms += c.key == "VXSIPRMS";
        aorder += c.key == "A_ORDER";
    }
    EXPECT_EQ(rms, 1);
    EXPECT_EQ(aorder, 1);
    EXPECT_EQ(s.cards.back().key, "VXSIPMAX");
    EXPECT_EQ(s.cards.back().comment, "SIP vs solver model, max [px]");
}

TEST(ExportSip, HigherModelOrdersAreMatched) {
    for (unsigned o : {4u, 5u}) {
        const Camera cam = make_camera(300, -20, 2, 50, o == 5);
        Solution s = solution_of(cam);
        s.sip = model_sip(o);
        s.cards = sorvenna::fitwcs::wcs_cards(s.tan_frame(), s);
        s.sample_control_grid();
        s.fit_export_sip();
        ASSERT_TRUE(s.export_sip);
        EXPECT_EQ(s.export_sip->order, o);
        EXPECT_LT(s.export_sip_max_px, 0.01);
        EXPECT_EQ(value_of(s, "A_ORDER"), std::to_string(o));
    }
}

TEST(ExportSip, RadialModelIsApproximated) {
    Camera cam = make_camera(60, 5, 10, 0, false);
    cam.frame.k1 = -0.02;
    cam.frame.k2 = 0.004;
    Solution s = solution_of(cam);
    s.sample_control_grid();
    s.fit_export_sip();
    ASSERT_TRUE(s.export_sip);
    EXPECT_LT(s.export_sip_max_px, 0.05);
    EXPECT_GT(s.export_sip_rms_px, 0);
}

// A 100-degree 3:1 frame whose radial law is of degree 5 (F = 1 + 0.3 rho^4):
// order 5 holds it exactly, and the judge through the SIP's inverse must see
// that, out to the corners where the law's slope reaches 2.5.
TEST(ExportSip, ExactRadialLawOfAWideFrameIsFollowed) {
    Camera cam = make_camera(200, -30, 60, 25, true, 6000, 2000);
    cam.frame.k2 = 0.3;
    Solution s = solution_of(cam);
    s.sample_control_grid();
    s.fit_export_sip();
    ASSERT_TRUE(s.export_sip);
    EXPECT_EQ(s.export_sip->order, 5u);
    EXPECT_LT(s.export_sip_max_px, 0.01);
    EXPECT_TRUE(s.export_follows());
}

TEST(ExportSip, WideFieldModelsAreLeftAlone) {
    const Camera cam = make_camera(60, 5, 10, 0, false);
    Solution s = solution_of(cam);
    s.sample_control_grid();
    s.export_sip = model_sip(3);
    s.export_sip_rms_px = 5;
    s.cards = {{"CTYPE1", "'RA---TAN-SIP'", ""}};
    s.fisheye = sorvenna::fisheye::FisheyeModel{};
    s.fit_export_sip();
    EXPECT_TRUE(s.export_sip);
    EXPECT_EQ(s.export_sip_rms_px, 0);
    EXPECT_EQ(s.cards.size(), 1u);
}

// When no order can be fitted, a SIP kept from an earlier model must not stay
// in the header: the export SIP and its cards are cleared.
TEST(ExportSip, NoFittingOrderClearsStaleSip) {
    const Camera cam = make_camera(60, 5, 10, 0, false);
    Solution s = solution_of(cam);
    s.export_sip = model_sip(3);
    s.cards = sorvenna::fitwcs::wcs_cards(s.tan_frame(), s);
    s.cards.push_back({"VXSIPRMS", "0.100000", ""});
    s.cards.push_back({"VXSIPMAX", "0.200000", ""});
    ASSERT_TRUE(has_key(s, "A_2_0"));
    // Too few control points for even order 3.
    s.sample_control_grid();
    s.control_points.resize(30);
    s.export_sip_rms_px = 0.1;
    s.fit_export_sip();
    EXPECT_FALSE(s.export_sip);
    EXPECT_EQ(s.export_sip_rms_px, 0);
    EXPECT_EQ(s.export_sip_max_px, 0);
    EXPECT_EQ(value_of(s, "CTYPE1"), "'RA---TAN'");
    EXPECT_EQ(value_of(s, "CTYPE2"), "'DEC--TAN'");
    for (auto& c : s.cards) {
        EXPECT_FALSE(c.key.starts_with("A_") || c.key.starts_with("B_") || c.key.starts_with("AP_") ||
                     c.key.starts_with("BP_") || c.key.starts_with("VXSIP"))
            << c.key;
    }
    EXPECT_EQ(s.cards.size(), 12u);
}

// The cards are what readers take: a TAN-family model ships only when they
// follow it over the frame (its export SIP within 4.5 px RMS, or plain TAN
// cards for a model with nothing to follow).
TEST(ExportSip, CardsThatCannotFollowTheModelAreRefused) {
    const Camera cam = make_camera(60, 5, 10, 0, false);
    struct Case {
        bool radial, export_sip, fisheye;
        double rms, centre;
        bool ok;
        const char* why;
    };
    for (const Case c : {Case{false, false, false, 0, 0, true, "plain TAN cards for a plain TAN model"},
                         {true, false, false, 0, 0, false, "radial terms and no SIP order fitted"},
                         {true, true, false, 4.5, 0, true, "at the limit"},
                         {true, true, false, 4.6, 0, false, "beyond the limit"},
                         {true, true, false, 37.0, 0, false, "the 100-degree panorama's grow path"},
                         {true, true, false, 3.7, 1.0, true, "the centre at its limit"},
                         {true, true, false, 3.7, 1.1, false, "the centre moved beyond its limit"},
                         {true, false, true, 0, 0, true, "a fisheye carries its own cards"}}) {
        Solution s = solution_of(cam);
        if (c.radial) s.k1 = 0.18;
        if (c.export_sip) s.export_sip = model_sip(3);
        s.export_sip_rms_px = c.rms;
        s.export_sip_centre_px = c.centre;
        if (c.fisheye) s.fisheye = sorvenna::fisheye::FisheyeModel{};
        const auto follows = s.export_follows();
        EXPECT_EQ(follows.has_value(), c.ok) << c.why;
        if (!follows) {
            EXPECT_TRUE(follows.error().starts_with("refused: ")) << follows.error();
        }
    }
}

// A 100-degree barrel that no order of SIP follows out to the corners: the
// fit must not buy the corners with the centre, which every reader takes.
TEST(ExportSip, StrongBarrelKeepsTheCentreWhereTheModelPutsIt) {
    Camera cam = make_camera(266, -29, 68, 0, false, 6000, 4000);
    cam.frame.k1 = 0.23;
    cam.frame.k2 = 0.01;
    cam.frame.k3 = 0.12;
    cam.frame.crpix = {3080, 1950};  // the lens centre 94 px from the frame's
    Solution s = solution_of(cam);
    s.sample_control_grid();
    s.fit_export_sip();
    ASSERT_TRUE(s.export_sip);
    EXPECT_GT(s.export_sip_rms_px, 1);  // the corners stay out of reach
    EXPECT_LE(s.export_sip_centre_px, sorvenna::solver::kExportCentrePx);
    EXPECT_TRUE(s.export_follows()) << s.export_follows().error();
}

TEST(ExportSip, OnePixelFrame) {
    const Camera cam = make_camera(60, 5, 10, 0, false, 1, 1);
    Solution s = solution_of(cam);
    s.sample_control_grid();
    EXPECT_EQ(s.control_points.size(), 1225u);  // all at (0, 0)
    s.fit_export_sip();  // degenerate control points: no order fits, nothing breaks
    EXPECT_FALSE(s.export_sip);
}

namespace {

// A TAN solution of a w x h frame with the CD matrix diag(sx, sy) in
// arcseconds per pixel, rotated by rot degrees.
Solution tan_of(double w, double h, double sx, double sy, double rot = 0) {
    Solution s;
    s.width = std::uint64_t(w);
    s.height = std::uint64_t(h);
    const double c = std::cos(rot * kDeg), n = std::sin(rot * kDeg);
    s.cd = {{{sx / 3600 * c, -sy / 3600 * n}, {sx / 3600 * n, sy / 3600 * c}}};
    s.scale_arcsec_px = std::sqrt(sx * sy);
    return s;
}

}  // namespace

// The panorama seeding's test of a frame's span reads a crop's TAN scale as a
// cylinder compresses it: a 7200 px frame of 180 degrees (90"/px) whose
// crops read 83 to 89"/px (under 180 degrees at that scale) is let through,
// one of 150 degrees (75"/px) is not, even when its crop reads 2 % high.
TEST(SolutionModel, HalfTurnSpanAllowsForACylindersCompression) {
    struct Case {
        double w, h, sx, sy, rot;
        bool half_turn;
    };
    const Case cases[] = {
        {7200, 2600, 88.8, 88.8, 0, true},    // a wide window's isotropic read, 177.6 degrees
        {7200, 2600, 81.4, 84.7, 30, true},   // a narrow window, 166 degrees at sqrt(det)
        {7200, 2600, 90.9, 90.9, 0, true},
        {2600, 7200, 84.7, 81.4, -60, true},  // the longer side is the height
        {7200, 2000, 75.0, 75.0, 0, false},   // 150 degrees
        {7200, 2000, 76.5, 76.5, 45, false},
        {7200, 2000, 70.0, 82.0, 0, false},   // 164 degrees along the less compressed axis
        {6000, 4000, 120.0, 120.0, 0, true},
        {6000, 4000, 60.0, 60.0, 0, false},   // a 120-degree rectilinear side
    };
    for (const auto& c : cases) {
        const Solution s = tan_of(c.w, c.h, c.sx, c.sy, c.rot);
        EXPECT_EQ(sorvenna::solver::may_span_half_turn(s), c.half_turn) << c.w << "x" << c.h << " " << c.sx << "/" << c.sy;
    }
    Solution bad = tan_of(7200, 2000, 90, 90);
    bad.cd[0][0] = std::nan("");
    bad.scale_arcsec_px = std::nan("");
    EXPECT_FALSE(sorvenna::solver::may_span_half_turn(bad));
}

namespace {

double card_number(const Solution& s, const std::string& key) {
    for (const auto& c : s.cards)
        if (c.key == key) return std::strtod(c.value.c_str(), nullptr);
    return NAN;
}

// A warp of the same displacement over the whole frame.
sorvenna::warp::ResidualWarp even_warp(double dx, double dy, double w, double h) {
    sorvenna::warp::ResidualWarp r;
    r.nx = r.ny = 2;
    r.w = w;
    r.h = h;
    r.dx.assign(4, float(dx));
    r.dy.assign(4, float(dy));
    return r;
}

}  // namespace

// Every family's cards must put the frame centre within 1 px of where the
// model puts it. The cards of a fisheye do not carry its residual warp and
// those of a panorama carry a linear altitude law: where that moves the
// centre, their reference pixel is moved so that it lands, read back here
// as an outside reader takes the cards (the lens law, or the linear
// cylinder, at the cards' CRPIX); cards that cannot land it are refused, and
// TAN-family cards as export_follows refuses them.
TEST(ExportCentre, EveryFamilysCardsLandTheFrameCentreOrAreRefused) {
    const double W = 6000, H = 4000, cx = (W - 1) / 2, cy = (H - 1) / 2;
    sorvenna::fisheye::FisheyeModel fe;
    fe.axis = radec(48, -46);
    const Vec3 east{-fe.axis[1], fe.axis[0], 0};
    const double el = std::hypot(east[0], east[1]);
    fe.e1 = {east[0] / el, east[1] / el, 0};
    fe.e2 = {fe.axis[1] * fe.e1[2] - fe.axis[2] * fe.e1[1], fe.axis[2] * fe.e1[0] - fe.axis[0] * fe.e1[2],
             fe.axis[0] * fe.e1[1] - fe.axis[1] * fe.e1[0]};
    fe.f = 3000;
    fe.a3 = -0.05;
    fe.tm = 1.6;
    fe.crpix = {3010, 1990};
    auto fisheye = [&](std::optional<sorvenna::warp::ResidualWarp> warp, double tm) {
        Solution s;
        s.width = std::uint64_t(W);
        s.height = std::uint64_t(H);
        s.fisheye = fe;
        s.fisheye->tm = tm;
        s.warp = std::move(warp);
        s.cards = sorvenna::fitwcs::fisheye_wcs_cards(*s.fisheye);
        return s;
    };
    // How far the cards, read back at their CRPIX, put the centre from the model's.
    auto cards_miss = [&](const Solution& s, Solution reader) {
        const std::array<double, 2> at{card_number(s, "CRPIX1") - 1, card_number(s, "CRPIX2") - 1};
        if (reader.cylinder) {
            reader.cylinder->crpix = at;
        } else {
            reader.fisheye->crpix = at;
        }
        const auto by_cards = reader.pixel_to_sky(cx, cy);
        const auto p = s.sky_to_pixel(by_cards[0], by_cards[1]);
        EXPECT_TRUE(p);
        return p ? std::hypot((*p)[0] - cx, (*p)[1] - cy) : INFINITY;
    };

    {
        SCOPED_TRACE("a fisheye whose warp moves the centre by (12, -7) px");
        Solution s = fisheye(even_warp(12, -7, W, H), 1.6);
        const Solution lens_only = fisheye(std::nullopt, 1.6);
        EXPECT_NEAR(cards_miss(s, lens_only), std::hypot(12, 7), 0.01) << "the cards as the lens wrote them";
        const auto landed = s.land_frame_centre();
        ASSERT_TRUE(landed) << landed.error();
        EXPECT_EQ(landed->projection, "RA---ZPN");
        EXPECT_NEAR(landed->before_px, std::hypot(12, 7), 0.01);
        EXPECT_LE(landed->after_px, 0.01);
        EXPECT_NEAR(landed->moved[0], 12, 1e-3);
        EXPECT_NEAR(landed->moved[1], -7, 1e-3);
        EXPECT_EQ(card_number(s, "CRPIX1"), 3023);
        EXPECT_EQ(card_number(s, "CRPIX2"), 1984);
        EXPECT_LE(cards_miss(s, lens_only), 0.01);
        EXPECT_EQ(s.fisheye->crpix, fe.crpix) << "the model itself stays as it was";
    }
    {
        SCOPED_TRACE("a fisheye without a warp");
        Solution s = fisheye(std::nullopt, 1.6);
        const auto cards = s.cards;
        const auto landed = s.land_frame_centre();
        ASSERT_TRUE(landed) << landed.error();
        EXPECT_FALSE(landed->was_moved());
        EXPECT_LE(landed->after_px, 1e-3);
        EXPECT_EQ(s.cards.size(), cards.size());
        EXPECT_EQ(card_number(s, "CRPIX1"), card_number(Solution{.cards = cards}, "CRPIX1"));
    }
    {
        SCOPED_TRACE("a fisheye whose cards cannot map the model's centre at all");
        Solution s = fisheye(even_warp(30, 0, W, H), 0.004);  // the lens maps 12 px about its axis only
        const double before = card_number(s, "CRPIX1");
        const auto landed = s.land_frame_centre();
        ASSERT_FALSE(landed);
        EXPECT_EQ(landed.error(),
                  "refused: the 'RA---ZPN' cards have no pixel for the sky the model puts at the frame centre");
        EXPECT_EQ(card_number(s, "CRPIX1"), before);
    }
    {
        SCOPED_TRACE("a panorama whose curved altitude law moves the centre");
        sorvenna::cylinder::CylinderModel m;
        m.crpix = {3000, 3000};  // altitude 0 a thousand rows under the centre
        m.s_az = m.s_alt = 0.0005;
        m.c3 = 0.2;
        m.alt_order = 3;
        m.set_domain(W, H);
        Solution s;
        s.width = std::uint64_t(W);
        s.height = std::uint64_t(H);
        sorvenna::cylinder::wcs_cards(s, m);
        Solution linear = s;
        linear.cylinder->c3 = 0;
        linear.cylinder->alt_min = -M_PI / 2;
        linear.cylinder->alt_max = M_PI / 2;
        const double off = cards_miss(s, linear);
        EXPECT_GT(off, 10);
        const auto landed = s.land_frame_centre();
        ASSERT_TRUE(landed) << landed.error();
        EXPECT_EQ(landed->projection, "RA---CAR");
        EXPECT_NEAR(landed->before_px, off, 0.05);
        EXPECT_NEAR(landed->moved[0], 0, 1e-6);
        EXPECT_LE(cards_miss(s, linear), 0.01);
    }
    {
        SCOPED_TRACE("TAN-family cards, whose centre the export SIP fit pins");
        const Camera cam = make_camera(60, 5, 10, 0, false);
        for (const double centre : {0.9, 1.1}) {
            Solution s = solution_of(cam);
            s.k1 = 0.18;
            s.export_sip = model_sip(3);
            s.export_sip_centre_px = centre;
            const auto landed = s.land_frame_centre();
            EXPECT_EQ(landed.has_value(), centre <= 1.0);
            if (!landed)
                EXPECT_EQ(landed.error(), "refused: the export SIP puts the frame centre 1.1 px from where the model "
                                          "puts it (limit 1.0 px)");
        }
    }
}
