#pragma once
// Colour pass for TIFF pictures tagged with a ProPhoto (ROMM) RGB profile:
// the 8-bit colour copy becomes sRGB and the luminance the mean of the
// sRGB-encoded channels, scaled back to the sample range.
#include <cstdint>
#include <span>

#include "picture/tiff.hpp"

namespace sorvenna::prophoto {

// Rewrites `img` (as decoded from `bytes`) when the file's profile names
// ProPhoto or ROMM and it has three or more samples per pixel; otherwise
// leaves it untouched. Never fails.
void apply(tiff::TiffImage& img, std::span<const std::uint8_t> bytes);

// The colour formulas on values in [0, 1].
double to_linear(double v);
void linear_to_srgb_linear(double r, double g, double b, double out[3]);
double encode_srgb(double v);

}  // namespace sorvenna::prophoto
