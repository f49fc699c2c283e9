#pragma once
// The published model of a solution read back the way a reader of its cards
// would: export SIP plus the bilinear lookup correction, against the
// solver's own full model.
#include <array>

#include "search/solver.hpp"

namespace sorvenna::testing {

// Intermediate pixel offset of the published model at a pixel (the solution
// carries an export SIP and a lookup grid).
std::array<double, 2> published_offset(const solver::Solution& s, double x, double y);

// Intermediate pixel offset of the solver's full model at a pixel.
std::array<double, 2> model_offset(const solver::Solution& s, double x, double y);

}  // namespace sorvenna::testing
