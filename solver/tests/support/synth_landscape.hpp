#pragma once
// The landscape pass of the synthetic sky renderer (synth_sky.cpp): the ground
// under a hilly horizon, the sky glow and the Milky Way's diffuse light.
// Internal to the renderer; tests use synth_sky.hpp.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "synth_sky.hpp"

namespace sorvenna::testing::detail {

// Whether a sky position lies below the landscape's horizon line.
bool below_horizon(const Landscape& land, double ra_deg, double dec_deg);

// A bright point-like light on a lit ground: where it is and its magnitude
// (rendered as a star of that magnitude would be).
struct Speckle {
    double x = 0, y = 0;
    double mag = 0;
};

// Paints the landscape into the noise-free model (w x h, the sky background
// already in it): ground pixels become the ground (kind 1), sky pixels gain
// the glow and the Milky Way; pixels of kind 2 (black outside a lens's
// reach) stay as they are. `kind` is w x h, 0 sky, 1 ground, 2 black, and
// comes in with the lens's black already marked. Returns the speckles of a
// lit ground for the caller to render.
std::vector<Speckle> paint_landscape(const Scene& scene, std::vector<double>& model, std::vector<std::uint8_t>& kind);

}  // namespace sorvenna::testing::detail
