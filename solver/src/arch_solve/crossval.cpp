#include "arch_solve/crossval.hpp"

namespace sorvenna::arch_solve {

std::optional<CvStats> cross_validate_cylinder(const cylinder::CylinderModel&, std::span<const Point>,
                                               std::span<const Vec3>, double, double, double, const Frame3&) {
    return std::nullopt;
}

std::optional<CvStats> cross_validate_fisheye(const fisheye::FisheyeModel&, std::span<const Point>,
                                              std::span<const Vec3>, double, double, const Frame3&) {
    return std::nullopt;
}

}  // namespace sorvenna::arch_solve
