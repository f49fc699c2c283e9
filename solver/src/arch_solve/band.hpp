#pragma once
// What the arch solver reads from the pixels: the Milky Way's band (a
// parabola-shaped arch in a 200-column copy of the frame) and two star
// lists from a binned, stretched copy, above the horizon line only; with
// the three image operations they use (the final gate uses them too).
//
// Planes are f32, row-major, row 0 at the top. Everything here is a
// deterministic function of the plane and its size and never fails.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "arch_solve/common.hpp"
#include "stars/detect.hpp"

namespace sorvenna::arch_solve {

// Stretches the first `count` values in place: low = the 1st percentile of
// a sample of at most ~16k finite values, high = the a/b quantile; every v
// becomes (v - low) / (high - low) clamped to [0, 1.5]; a dark frame (power
// not 1, median under 8 % of the 1st..99th percentile range over the whole
// plane and under 11 % over its upper 55 %) is then raised to `power`. A
// NaN stays NaN. Fewer than 16 finite samples leave the plane unchanged.
void percentile_stretch(std::span<float> plane, std::size_t count, std::uint32_t a, std::uint32_t b, float power);

// percentile_stretch for the solver's own working copies, which may hold
// blank (non-finite) samples from a stitched or bordered picture: the
// levels come from the finite samples as above, and every non-finite value
// becomes the low level (so 0 after the stretch) instead of staying blank,
// so later blurs cannot spread it. With fewer than 16 finite samples the
// finite values stay as they are and the blanks become 0.
void percentile_stretch_filled(std::span<float> plane, std::size_t count, std::uint32_t a, std::uint32_t b,
                               float power);

// Separable Gaussian blur (taps to ceil(3 sigma), edges clamped, f32
// accumulation); a new width x height plane. The plane must hold width x
// height values.
std::vector<float> gaussian_blur(std::span<const float> plane, std::size_t width, std::size_t height,
                                 double sigma);

// A plane binned by n x n block means.
struct BinnedPlane {
    std::vector<float> data;
    std::size_t width = 0, height = 0;
    double factor = 1;  // n
};

// Bins by n = ceil(max(width, height) / 1600) (partial blocks at the right
// and bottom dropped); n = 1 copies the first `count` values. The caller
// guarantees count >= width x height.
BinnedPlane bin_blocks(std::span<const float> plane, std::size_t count, std::size_t width, std::size_t height);

// The band search on a W x H plane. A plane shorter than W x H values, or
// an empty frame, gives the start values with mw_sc minus infinity.
ArchBand find_band(std::span<const float> plane, std::size_t width, std::size_t height);

// The clean and the snr detections, strongest first, in frame pixels; flux
// is the detector's response (difference of Gaussians, signal to noise).
struct ArchDetections {
    std::vector<detect::DetectedStar> clean;
    std::vector<detect::DetectedStar> snr;
};

// Both detectors on the binned plane above the row y_sky x (binned
// height). Empty lists unless width >= 64, height >= 64 and the plane
// holds width x height values.
ArchDetections detect_arch_stars(std::span<const float> plane, std::size_t width, std::size_t height,
                                 double y_sky);

}  // namespace sorvenna::arch_solve
