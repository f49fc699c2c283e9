#include "arch_solve/cylinder_family.hpp"

namespace sorvenna::arch_solve {

std::vector<CylinderCandidate> collect_cylinder_candidates(const CylinderMap& map) {
    std::vector<CylinderCandidate> out;
    out.reserve(map.size());
    for (const auto& [key, c] : map) out.push_back(c);
    return out;
}

void sort_cylinder_candidates(std::vector<CylinderCandidate>&) {}

std::vector<std::string> format_cylinder_candidates(std::span<const CylinderCandidate>, std::size_t) { return {}; }

std::vector<CylinderCandidate> cylinder_candidates(const CylinderScene&, bool) { return {}; }

std::optional<cylinder::CylinderModel> refine_cylinder_candidate(const cylinder::CylinderModel&,
                                                                 std::span<const Point>, std::span<const Vec3>,
                                                                 double, double) {
    return std::nullopt;
}

std::optional<cylinder::CylinderModel> refit_cylinder(std::span<const Point>, std::span<const Vec3>,
                                                      const cylinder::CylinderModel&, std::uint64_t) {
    return std::nullopt;
}

std::optional<solver::Solution> finish_cylinder(const CylinderFinish&, const cylinder::CylinderModel&) {
    return std::nullopt;
}

}  // namespace sorvenna::arch_solve
