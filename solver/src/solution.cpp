#include "solver.hpp"

namespace sorvenna::solver {

// Model evaluation is not built yet: no direction has a pixel.
std::optional<std::pair<double, double>> Solution::sky_to_pixel(double, double) const { return std::nullopt; }

}  // namespace sorvenna::solver
