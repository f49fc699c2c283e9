#pragma once
// PSF-weighted centroid refinement of detected stars on the picture plane.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "stars/detect.hpp"
#include "picture/image.hpp"

namespace sorvenna::psf {

// Where every input star ended up; the four add up to the number of inputs.
struct CentroidCounts {
    std::size_t refined = 0;
    std::size_t saturated = 0;
    std::size_t blend = 0;
    std::size_t edge_rejected = 0;
};

struct RefinedCentroids {
    std::vector<detect::DetectedStar> stars;  // accepted stars, input order, flux unchanged
    CentroidCounts counts;
};

// Re-measures every star with three passes of Gaussian-weighted moments in the
// 15 x 15 box around its rounded position (background: the upper median of the
// box border). Rejects stars whose box leaves the plane (edge), whose 3 x 3 core
// reaches 98 % of the plane's maximum (saturated), and elongated (principal
// width ratio above 3) or displaced (more than 4.2 px per axis) ones (blend).
// No side effects.
RefinedCentroids refine_centroids(const image::LumaImage& image,
                                  std::span<const detect::DetectedStar> stars);

// "centroids: {} refined, {} saturated, {} blend, {} edge rejected"
std::string centroid_summary(const CentroidCounts& counts);

// Ratio of the principal widths, sqrt(max(l1, 1e-9) / max(l2, 1e-9)), of the
// normalised second moments a = <dx^2>, c = <dy^2>, m = <dx dy>.
double elongation(double a, double c, double m);

}  // namespace sorvenna::psf
