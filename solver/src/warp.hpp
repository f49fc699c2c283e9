#pragma once
// The residual warp grid of a solved model.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sorvenna::warp {

// Node (i, j) sits at pixel (i w / (nx - 1), j h / (ny - 1)); tables are
// row-major by y node: node (i, j) at index i + j nx.
struct ResidualWarp {
    std::vector<float> dx;
    std::vector<float> dy;
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    double w = 0;
    double h = 0;

    // Bilinear displacement in pixels at (x, y); (0, 0) when nx or ny <= 1.
    std::pair<double, double> displacement(double x, double y) const;
};

using Point = std::array<double, 2>;

// Every finite point moved by the warp's displacement; a plain copy without a warp.
std::vector<Point> displace_points(std::span<const Point> points,
                                   const std::optional<ResidualWarp>& warp);

// Pairs (i, j), in increasing i, where b[j] is the nearest point of b to a[i]
// and a[i] the nearest point of a to b[j], closer than the radius. Ties go to
// the point met first.
std::vector<std::pair<std::size_t, std::size_t>> mutual_nearest(std::span<const Point> a,
                                                                std::span<const Point> b,
                                                                double radius);

}  // namespace sorvenna::warp
