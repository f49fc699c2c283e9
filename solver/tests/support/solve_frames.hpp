#pragma once
// Star lists of synthetic frames for solve tests and benchmarks: the real
// catalogue seen through a TAN camera at a random place on the sky, with
// centroid noise, missing and spurious stars, and the truth to judge a
// solution against.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "stars/detect.hpp"
#include "search/internal.hpp"
#include "synth_sky.hpp"

namespace sorvenna::testing {

struct FrameRecipe {
    double diagonal_fov_deg = 2;  // field across the frame diagonal
    std::size_t width = 1200;
    std::size_t height = 900;
    double centroid_noise_px = 0.3;  // Gaussian sigma per axis
    double missing = 0.15;           // share of catalogue stars dropped
    double spurious = 0.15;          // extra stars, as a share of the kept ones
    double mag_scatter = 0.1;        // magnitudes of the detected fluxes scatter this much
    std::size_t max_stars = 500;     // brightest kept (detectors cap their lists too)
    StarSet stars = StarSet::Bundled;  // the catalogue the frame shows
    double mag_limit = 99;             // its stars at most this faint
};

struct SolveFrame {
    Camera camera;
    std::size_t width = 0, height = 0;
    std::vector<detect::DetectedStar> stars;  // brightest first
    std::vector<bool> real;                   // per star: a catalogue star (not spurious)
    std::vector<SkyPos> sky;                  // per star: its catalogue position (spurious: 0, 0)
    std::vector<Pixel> ideal;                 // per star: where the camera put it, no noise
};

// A frame at a random position, rotation and parity.
SolveFrame random_frame(const FrameRecipe& recipe, std::mt19937_64& rng);

// The frame of a given camera.
SolveFrame frame_for(const Camera& camera, const FrameRecipe& recipe, std::mt19937_64& rng);

// The radial term k1 of a Camera that moves the frame's corners by shift_px
// (outwards when positive) for a diagonal field of view.
double k1_for_corner_shift(double shift_px, double diagonal_fov_deg, std::size_t width, std::size_t height);

// Arcsec per pixel at the centre for a diagonal field of view.
double scale_for_fov(double diagonal_fov_deg, std::size_t width, std::size_t height);

// How a solution compares with the truth: the angle between the sky positions
// of the frame centre (and of the four corner pixels), in pixels of the true
// scale, and the relative scale error.
struct SolutionError {
    double centre_px = 0;
    double scale_rel = 0;
    double corner_px = 0;  // the worst of the four corner pixels (against a camera only)
    bool good(double max_px = 2.0, double max_scale = 0.01) const {
        return centre_px <= max_px && scale_rel <= max_scale;
    }
};
SolutionError compare(const solver::Solution& s, const Camera& truth, std::size_t width, std::size_t height);

// The same for a known centre and scale (the sample pictures).
SolutionError compare(const solver::Solution& s, double ra_deg, double dec_deg, double scale_arcsec);

}  // namespace sorvenna::testing
