#pragma once
// The loaded picture as one float luminance plane.
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace sorvenna::image {

// Row-major, in the file's own row order (no reader flips): row 0 is the top
// row for TIFF, XISF and converted pictures, and the first stored row for FITS.
struct LumaImage {
    std::vector<float> data;
    std::size_t width = 0;
    std::size_t height = 0;
};

// Loads a picture (FITS, XISF, TIFF directly; other formats through a
// converter) as one luminance plane, or a message prefixed with the path.
std::expected<LumaImage, std::string> load_image(const std::string& path);

}  // namespace sorvenna::image
