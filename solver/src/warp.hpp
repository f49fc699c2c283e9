#pragma once
// The residual warp grid of a solved model.
#include <array>
#include <cstddef>
#include <cstdint>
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

// Index pairs (i in a, j in b), in the order of a, for which b[j] is the
// nearest point of b to a[i] within radius and a[i] the nearest point of a
// to b[j] within radius.
std::vector<std::pair<std::size_t, std::size_t>> mutual_nearest(std::span<const std::array<double, 2>> a,
                                                                std::span<const std::array<double, 2>> b,
                                                                double radius);

}  // namespace sorvenna::warp
