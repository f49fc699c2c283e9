#include "arch_solve/fisheye_family.hpp"

namespace sorvenna::arch_solve {

void sort_candidates(std::vector<FisheyeCandidate>&) {}
std::vector<std::string> format_candidates(std::span<const FisheyeCandidate>, std::size_t) { return {}; }
std::vector<FisheyeCandidate> fisheye_candidates_at(std::span<const warp::Point>, std::span<const Vec3>, double,
                                                    double, double, double, const Frame3&, bool) {
    return {};
}
std::optional<fisheye::FisheyeModel> refine_fisheye(const FisheyeCandidate&, const Frame3&, std::span<const Vec3>,
                                                    std::span<const Vec3>, std::span<const warp::Point>, double,
                                                    double) {
    return std::nullopt;
}
std::optional<fisheye::FisheyeModel> refit_fisheye(std::span<const warp::Point>, std::span<const Vec3>,
                                                   const fisheye::FisheyeModel&) {
    return std::nullopt;
}
std::optional<solver::Solution> finish_fisheye(const fisheye::FisheyeModel&, std::span<const detect::DetectedStar>,
                                               std::span<const warp::Point>, double, double, std::span<const Vec3>,
                                               std::span<const float>, std::size_t, std::size_t, bool) {
    return std::nullopt;
}

}  // namespace sorvenna::arch_solve
