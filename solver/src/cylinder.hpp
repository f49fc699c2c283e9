#pragma once
// The cylindrical panorama model.
#include <array>
#include <cstdint>

namespace sorvenna::cylinder {

using Vec3 = std::array<double, 3>;

struct CylinderModel {
    std::array<double, 2> crpix{0, 0};
    Vec3 pole{0, 0, 1};   // the cylinder's zenith
    Vec3 n{1, 0, 0};      // azimuth 0 on the horizon
    Vec3 e{0, 1, 0};      // direction of increasing azimuth
    double s_az = 0;      // radians per pixel
    double s_alt = 0;     // radians per pixel
    std::uint64_t max_order = 0;
    double c3 = 0;
    double c5 = 0;
    double hand = 1;
    double az_min = 0, az_max = 0, alt_min = 0, alt_max = 0;  // radians

    // Direction of a pixel: azimuth from x, altitude from y through the
    // altitude law alt + c3 alt^3 + c5 alt^5. No domain check.
    Vec3 pixel_to_vector(std::array<double, 2> pixel) const;
};

}  // namespace sorvenna::cylinder
