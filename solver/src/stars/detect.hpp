#pragma once
// Star detection: the blob detector with its tiled background, the binned and
// peak detectors, and the small order statistics they share.
//
// stars/ takes a luminance plane and gives the star list, brightest first,
// with the PSF measures of the stars.
//
// Pixel convention of every star list: x is the column, y the row, 0-based,
// row 0 the plane's first row, the centre of pixel (i, j) at (i, j) exactly.
// Planes are f32 row-major (pixel (x, y) at index y * width + x); a slice may
// be longer than width * height, only the first width * height values are read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace sorvenna::detect {

// One star: pixel position in the loaded plane (0-based, row 0 the plane's
// first row, a pixel's centre at integer coordinates) and its flux.
struct DetectedStar {
    double x = 0;
    double y = 0;
    double flux = 0;
};

// Per-blob keep test: the blob's pixel values (background-subtracted, >= 0).
using BlobFilter = std::function<bool(std::span<const double>)>;

// Keeps every blob.
bool keep_all(std::span<const double> values);

// Drops flat-topped blobs (text, logos, saturated areas): a blob of 25 values
// or more is kept only when at most 45 % of its values exceed 0.8 x its maximum.
bool no_text_filter(std::span<const double> values);

// Star-like blobs of a float plane, brightest first, at most max_stars.
// Background and noise come from 64 x 64 tiles (median and 1.4826 x MAD);
// a blob starts at a pixel >= background + 4 noise, grows over 8-connected
// neighbours > background + 2.5 noise (at most 20000 pixels) and needs at
// least 3 pixels, a positive flux and the filter's consent. When more blobs
// are found than max_stars, a balanced pick over 6 x 4 cells keeps max_stars.
// Never fails: width or height under 32 or a short slice give an empty list.
std::vector<DetectedStar> detect_blobs(std::span<const float> plane, std::size_t width,
                                       std::size_t height, std::size_t max_stars,
                                       const BlobFilter& keep);

// One scan of the plane for two star lists: detect_blobs with keep_all, and
// detect_blobs with `second`, each exactly as its own call would give it
// (the background, the noise and the blobs are found once).
struct BlobLists {
    std::vector<DetectedStar> all;
    std::vector<DetectedStar> kept;
};
BlobLists detect_blobs_twice(std::span<const float> plane, std::size_t width, std::size_t height,
                             std::size_t max_stars, const BlobFilter& second);

// A plane reduced by a bin factor: ceil(width / d) x ceil(height / d) cells.
struct BinnedPlane {
    std::vector<float> data;
    std::size_t width = 0;
    std::size_t height = 0;
};

// Bins by d (0 counts as 1). d = 1 copies the first width * height values
// unchanged; d >= 2 gives each cell the mean of the finite values of its block
// (partial blocks at the right and bottom edges), 0 for a block without any.
// The slice must hold at least width * height values (else an empty plane).
BinnedPlane bin_plane(std::span<const float> plane, std::size_t width, std::size_t height,
                      std::size_t d);

// Separable Gaussian blur (radius ceil(3 sigma), edge pixels replicated,
// f64 accumulation, f32 storage). The slice must hold width * height values.
std::vector<float> gaussian_smooth(std::span<const float> plane, std::size_t width,
                                   std::size_t height, double sigma);

// Blob detection on the plane binned by d (0 counts as 1) with keep_all and the
// cap, positions mapped back to full-resolution pixels as
// min((x_b + 0.5) d - 0.5, width - 1) (same for y); fluxes and order unchanged.
// Empty when width or height is under 32, the slice is short or cap is 0.
std::vector<DetectedStar> detect_binned(std::span<const float> plane, std::size_t width,
                                        std::size_t height, std::size_t d, std::size_t cap);

// Difference-of-Gaussians peaks (sigma 1 minus sigma 5) on the plane binned by d
// (0 counts as 1): local maxima of a 7 x 7 window at least 3 cells from the
// border, mapped back like detect_binned; flux holds the response. Largest
// response first (stable), at most cap. Same empty cases as detect_binned.
std::vector<DetectedStar> find_peaks(std::span<const float> plane, std::size_t width,
                                     std::size_t height, std::size_t d, std::size_t cap);

// Reorders values in place so that index k holds what an ascending sort under
// the IEEE total order would put there, nothing greater before it and nothing
// smaller after it; returns that value. Requires k < values.size().
float select_kth_f32(std::span<float> values, std::size_t k);

// Bilinear lookup in an nx x ny row-major grid of per-tile values (64-pixel
// tiles, each value at its tile's centre), flat beyond the outermost centres.
// Requires nx, ny >= 1 and grid.size() >= nx * ny. A NaN coordinate gives NaN.
double tile_lookup(std::size_t nx, std::size_t ny, std::span<const float> grid, double x,
                   double y);

// Stable sort by flux, largest first, under the IEEE total order.
void sort_by_flux(std::vector<DetectedStar>& stars);

// n bytes, all 0: the visited mask of the blob detector.
std::vector<std::uint8_t> zero_mask(std::size_t n);

// The 24 empty cells (6 columns x 4 rows, index column + 6 row) of the blob
// detector's spatial cap.
std::vector<std::vector<DetectedStar>> empty_cells();

}  // namespace sorvenna::detect
