// Prints the camera models the report page must reproduce: for each model its
// model JSON and sample points through Solution::pixel_to_sky and
// Solution::sky_to_pixel, as one JSON array on standard output.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "output/html.hpp"
#include "wcs_fixtures.hpp"

namespace {

using sorvenna::solver::Solution;
using wcs_fixtures::radec;

// Builds five camera models and prints them as test data, each with a grid of points traced from
// pixel to sky and back. The three tangent-plane builders start from a shared solution and change
// its distortion, while the fisheye and cylinder builders fill theirs by hand. Each result goes
// through fixture, which turns it into one JSON object, and main joins the objects into an array
// that it writes in a single call.
Solution radial_tan() {
    Solution s = wcs_fixtures::tan_solution(83.8, -5.4, 12, 1200, 900);
    s.k1 = -0.08;
    s.k2 = 0.01;
    // The reference pixel is off the frame's middle (600, 450) and the matrix is not symmetric, so
    // a reader that assumes the centre or transposes the matrix gets other points.
    s.cd = {{{-0.0033, 0.0002}, {0.00021, 0.0033}}};
    s.crpix = {611.25, 437.5};
    return s;
}

Solution sip_tan() {
    Solution s = wcs_fixtures::tan_solution(210, 54, 8, 1600, 1200);
    sorvenna::fitwcs::SipPolynomials p;
    p.order = 3;
    p.a[2][0] = 2.1e-6, p.a[1][1] = -1.3e-6, p.a[0][2] = 8e-7, p.a[3][0] = -4e-9, p.a[1][2] = 2e-9;
    p.b[2][0] = -9e-7, p.b[1][1] = 1.7e-6, p.b[0][2] = 1.1e-6, p.b[0][3] = 3e-9, p.b[2][1] = -2.5e-9;
    // Negated forward coefficients undo the distortion only to first order, so ap and bp are no
    // exact inverse.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) p.ap[i][j] = -p.a[i][j], p.bp[i][j] = -p.b[i][j];
    s.sip = p;
    s.warp.reset();
    return s;
}

Solution warped_tan() {
    // The loop dereferences s.warp, so the solution must come with a warp. It also triples each
    // value: 0.1234 px becomes round(370.2) / 1000 = 0.37 px.
    Solution s = wcs_fixtures::tan_solution(280, 10, 15, 6000, 4000, -0.03, true);
    // Displacements on the model text's 0.001 px steps, so that both sides read the same warp.
    for (auto* t : {&s.warp->dx, &s.warp->dy})
        for (auto& v : *t) v = float(std::round(double(v) * 3000) / 1000);
    return s;
}

Solution fisheye_model() {
    Solution s;
    s.width = 6000, s.height = 4000;
    s.crval = {40, 60};
    s.scale_arcsec_px = 140;
    sorvenna::fisheye::FisheyeModel m;
    m.crpix = {3012.5, 1994};
    m.axis = radec(40, 60);
    sorvenna::fitwcs::Vec3 e, n;
    // The axis must be set before this call, which derives e and n from it.
    sorvenna::fitwcs::tangent_basis(m.axis, e, n);
    const double c = std::cos(0.3), d = std::sin(0.3);
    // With e1 = -(c e + d n) and e2 = d e - c n, the pair is e and n turned by pi + 0.3 radians:
    // still perpendicular, and not mirrored.
    m.e1 = {-(c * e[0] + d * n[0]), -(c * e[1] + d * n[1]), -(c * e[2] + d * n[2])};
    m.e2 = {d * e[0] - c * n[0], d * e[1] - c * n[1], d * e[2] - c * n[2]};
    m.f = 2600, m.a3 = -0.045, m.a5 = 0.0021, m.tm = 1.6;
    s.fisheye = m;
    return s;
}

Solution cylinder_model() {
    Solution s;
    s.width = 8000, s.height = 2000;
    s.crval = {120, 20};
    s.scale_arcsec_px = 120;
    sorvenna::cylinder::CylinderModel m;
    m.crpix = {4100, 1300};
    // The three vectors must stay orthonormal; here e is the cross product of pole and n.
    m.pole = {0, 0.6, 0.8};
    m.n = {1, 0, 0};
    m.e = {0, 0.8, -0.6};
    m.s_az = 0.00072, m.s_alt = 0.00069, m.c3 = 0.04, m.c5 = 0.012, m.alt_order = 4;
    m.set_domain(8000, 2000);
    s.cylinder = m;
    return s;
}

// Seventeen significant digits are enough to read back exactly the same double.
std::string g(double v) { return fmt::format("{:.17g}", v); }

std::string fixture(const char* name, const Solution& s) {
    std::string pts;
    const double w = double(s.width), h = double(s.height);
    for (int j = 0; j <= 6; ++j)
        for (int i = 0; i <= 8; ++i) {
            // The slants move most points off whole pixels. In the top row y would fall to -0.21 *
            // 8 = -1.68, and the added 2 brings it back to 0.32.
            const double x = (w - 1) * i / 8.0 + 0.37 * j, y = (h - 1) * j / 6.0 - 0.21 * i + (j == 0 ? 2 : 0);
            const auto sky = s.pixel_to_sky(x, y);
            const auto back = s.sky_to_pixel(sky[0], sky[1]);
            // A point without a way back is dropped; the comma test looks at pts rather than the
            // loop counters, so a dropped first point leaves no stray comma.
            if (!back) continue;
            if (!pts.empty()) pts += ",";
            pts += "{\"x\":" + g(x) + ",\"y\":" + g(y) + ",\"ra\":" + g(sky[0]) + ",\"dec\":" + g(sky[1]) +
                   ",\"px\":" + g((*back)[0]) + ",\"py\":" + g((*back)[1]) + "}";
        }
    // Doubled braces print as single ones. The name goes in unescaped, so it must contain no
    // quotes or backslashes.
    return fmt::format("{{\"name\":\"{}\",\"w\":{},\"h\":{},\"model\":{},\"pts\":[{}]}}", name, s.width, s.height,
                       sorvenna::html::model_json(s), pts);
}

}  // namespace

int main() {
    std::string out = "[";
    out += fixture("tan-radial", radial_tan()) + ",";
    out += fixture("tan-sip", sip_tan()) + ",";
    out += fixture("tan-warp", warped_tan()) + ",";
    out += fixture("fisheye", fisheye_model()) + ",";
    out += fixture("cylinder", cylinder_model()) + "]";
    std::fputs(out.c_str(), stdout);
    return 0;
}
