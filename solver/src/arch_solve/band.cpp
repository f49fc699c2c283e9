#include "arch_solve/band.hpp"

#include <cmath>
#include <limits>

namespace sorvenna::arch_solve {

void percentile_stretch(std::span<float>, std::size_t, std::uint32_t, std::uint32_t, float) {}
void percentile_stretch_filled(std::span<float>, std::size_t, std::uint32_t, std::uint32_t, float) {}
std::vector<float> gaussian_blur(std::span<const float> plane, std::size_t, std::size_t, double) {
    return {plane.begin(), plane.end()};
}
BinnedPlane bin_blocks(std::span<const float> plane, std::size_t count, std::size_t width, std::size_t height) {
    return {{plane.begin(), plane.begin() + long(count)}, width, height, 1};
}
ArchBand find_band(std::span<const float>, std::size_t, std::size_t) {
    return {-std::numeric_limits<double>::infinity(), 0, 0, 0, 0.58};
}
ArchDetections detect_arch_stars(std::span<const float>, std::size_t, std::size_t, double) { return {}; }

bool cv_passes(const CvStats& s) {
    return s.z_sh >= 2.2 && s.z_min >= 1.0 && s.z_in >= 2.2 && s.ratio >= 1.4 && s.in >= 24 && s.ang <= 2.5;
}

}  // namespace sorvenna::arch_solve
