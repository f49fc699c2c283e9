#include "arch_solve/gate.hpp"

namespace sorvenna::arch_solve {

std::optional<solver::Solution> final_gate(solver::Solution&, std::span<const Vec3>,
                                           std::span<const detect::DetectedStar>, double, double, double,
                                           std::span<const float>, std::size_t, std::size_t, bool) {
    return std::nullopt;
}

}  // namespace sorvenna::arch_solve
