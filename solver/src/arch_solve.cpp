#include "arch_solve.hpp"

namespace sorvenna::arch_solve {

// Not built yet: an index without tiers is reported as such, anything else
// finds nothing.
std::expected<solver::Solution, solver::SolveError> solve(const index_format::StarIndex& index,
                                                          std::span<const float>, std::size_t, std::size_t,
                                                          const solver::SolveParams&) {
    if (index.tier_count() == 0) return std::unexpected(solver::SolveError::index_empty());
    return std::unexpected(solver::SolveError::no_solution());
}

}  // namespace sorvenna::arch_solve
