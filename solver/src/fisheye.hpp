#pragma once
// The fisheye lens model.
#include <array>

namespace sorvenna::fisheye {

using Vec3 = std::array<double, 3>;

// r = f (t + a3 t^3 + a5 t^5) around the optical axis.
struct FisheyeModel {
    std::array<double, 2> crpix{0, 0};
    Vec3 axis{0, 0, 1};
    Vec3 e1{1, 0, 0};
    Vec3 e2{0, 1, 0};
    double f = 1;       // pixels per radian
    double a3 = 0;
    double a5 = 0;
    double hand = 1;    // +1 or -1
    double tm = 2.9;    // validity half-angle, radians
};

// Direction of a pixel: the radial law inverted by Newton steps.
Vec3 pixel_to_vector(const FisheyeModel& model, std::array<double, 2> pixel);

// Off-axis angle in degrees at a radius in pixels: the inverse of the radial
// law by Newton steps. No side effects.
double theta_at_radius(const FisheyeModel& model, double radius_px);

}  // namespace sorvenna::fisheye
