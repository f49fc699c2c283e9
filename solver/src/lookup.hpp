#pragma once
// The distortion lookup of a solved model.
#include "solver.hpp"

namespace sorvenna::lookup {

// Rebuilds the solution's distortion lookup for its current model and export SIP.
void build_distortion_lookup(solver::Solution& solution);

}  // namespace sorvenna::lookup
