#pragma once
// Star detection.
#include <cstddef>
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

// Star-like blobs of a float plane, brightest first, at most max_stars.
std::vector<DetectedStar> detect_blobs(std::span<const float> plane, std::size_t width,
                                       std::size_t height, std::size_t max_stars,
                                       const BlobFilter& keep);

}  // namespace sorvenna::detect
