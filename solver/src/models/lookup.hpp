#pragma once
// The distortion lookup grids of a solved model: what its export SIP cannot
// represent of the full model, on the 35 x 35 control grid, in pixels of the
// TAN intermediate frame.
#include <expected>
#include <optional>
#include <string>

#include "search/solver.hpp"

namespace sorvenna::lookup {

// The guaranteed angular distance in degrees between the frame and the
// nearest celestial pole; none when a corner does not map to the sky.
std::optional<double> pole_margin_deg(const solver::Solution& solution);

// The lookup grids of the solution's current model and export SIP, or the
// reason why it carries none.
std::expected<solver::DistortionLookup, std::string> distortion_lookup(const solver::Solution& solution);

// Rebuilds the solution's lookup, or clears it when a refusal reason
// applies; "[lookup]" lines on standard error under SORVENNA_SIP_DEBUG.
void build_distortion_lookup(solver::Solution& solution);

}  // namespace sorvenna::lookup
