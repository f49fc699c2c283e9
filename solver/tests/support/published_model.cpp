/*
 * Computes the same pixel offset by two routes, so that a test can compare them: from the exported
 * polynomial plus its correction tables, and from the full solution through the sky.
 */
#include "published_model.hpp"

#include <algorithm>
#include <vector>

#include "common/numeric.hpp"

namespace sorvenna::testing {

std::array<double, 2> published_offset(const solver::Solution& s, double x, double y) {
    const auto& l = *s.lookup;
    // The reference pixel and sample count from 1, the tables from 0.
    const double gx = (x - (l.ref_pixel[0] - 1)) / l.step[0] + (l.ref_sample[0] - 1);
    const double gy = (y - (l.ref_pixel[1] - 1)) / l.step[1] + (l.ref_sample[1] - 1);
    // The tables are 35 by 35, so a cell starts at 33 at most: gx = 34 gives i = 33, fx = 1.
    const int i = std::min(int(gx), 33), j = std::min(int(gy), 33);
    const double fx = gx - i, fy = gy - j;
    auto at = [&](const std::vector<float>& t) {
        auto v = [&](int a, int b) { return double(t[std::size_t(b * 35 + a)]); };
        return (1 - fy) * ((1 - fx) * v(i, j) + fx * v(i + 1, j)) + fy * ((1 - fx) * v(i, j + 1) + fx * v(i + 1, j + 1));
    };
    const auto [u, v] = s.export_sip->apply(x - s.crpix[0], y - s.crpix[1]);
    return {u + at(l.dx), v + at(l.dy)};
}

std::array<double, 2> model_offset(const solver::Solution& s, double x, double y) {
    const auto sky = s.pixel_to_sky(x, y);
    const auto f = s.tan_frame();
    const auto p = numeric::radec_deg_to_vec(sky[0], sky[1]);
    const auto dot = [&](const fitwcs::Vec3& a) { return a[0] * p[0] + a[1] * p[1] + a[2] * p[2]; };
    // Gnomonic projection about the tangent point; the inverse CD matrix then turns it into
    // pixels.
    const double t = dot(f.t), xi = dot(f.e) / t, eta = dot(f.n) / t;
    return {f.cd_inv[0][0] * xi + f.cd_inv[0][1] * eta, f.cd_inv[1][0] * xi + f.cd_inv[1][1] * eta};
}

}  // namespace sorvenna::testing
