#pragma once
// The arch solver for wide and curved fields (cylinder, fisheye, TAN with a
// residual warp), solving straight from the picture plane.
#include <cstddef>
#include <expected>
#include <span>

#include "index_format.hpp"
#include "solver.hpp"

namespace sorvenna::arch_solve {

std::expected<solver::Solution, solver::SolveError> solve(const index_format::StarIndex& index,
                                                          std::span<const float> plane, std::size_t width,
                                                          std::size_t height,
                                                          const solver::SolveParams& params);

}  // namespace sorvenna::arch_solve
