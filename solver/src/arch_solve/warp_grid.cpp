// The coarse residual warp grid fitted to matched point pairs.
#include <algorithm>
#include <cmath>
#include <vector>

#include "arch_solve.hpp"
#include "models/fitwcs.hpp"

namespace sorvenna::arch_solve {

// Least-squares fit of the displacement q - p on nx by ny nodes with bilinear weights. Each pair
// adds to the normal equations of the four nodes around it; x and y share the matrix and differ
// only in the right-hand side.
std::optional<warp::ResidualWarp> fit_warp_grid(std::span<const warp::Point> p, std::span<const warp::Point> q,
                                                std::uint64_t nx, double w, double h, double lambda,
                                                std::uint64_t ny) {
    if (p.size() < 8 || p.size() != q.size()) return std::nullopt;
    nx = std::max<std::uint64_t>(nx, 2);
    ny = std::max<std::uint64_t>(ny, 2);
    const std::size_t N = nx * ny;
    std::vector<double> A(N * N, 0.0), bx(N, 0.0), by(N, 0.0);
    for (std::size_t k = 0; k < p.size(); ++k) {
        // Position in node units: with nx = 5 and w = 100, x = 30 gives 1.2, so node 1 with
        // fraction 0.2. The upper limit stays just under the last node, so that i + 1 remains a
        // valid node at the frame's edge.
        const double gx = std::min(std::max(p[k][0] / w * double(nx - 1), 0.0), double(nx) - 1.000001);
        const double gy = std::min(std::max(p[k][1] / h * double(ny - 1), 0.0), double(ny) - 1.000001);
        if (!std::isfinite(gx) || !std::isfinite(gy)) return std::nullopt;
        const std::size_t i = std::size_t(gx), j = std::size_t(gy);
        const double fx = gx - double(i), fy = gy - double(j);
        const std::size_t node[4] = {i + j * nx, i + 1 + j * nx, i + (j + 1) * nx, i + 1 + (j + 1) * nx};
        const double wt[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) A[node[a] * N + node[b]] += wt[a] * wt[b];
            bx[node[a]] += wt[a] * (q[k][0] - p[k][0]);
            by[node[a]] += wt[a] * (q[k][1] - p[k][1]);
        }
    }
    // Adds lambda times the squared difference of two neighbouring nodes to the cost, so nodes
    // without pairs follow their neighbours.
    auto smooth = [&](std::size_t a, std::size_t b) {
        A[a * N + a] += lambda;
        A[b * N + b] += lambda;
        A[a * N + b] -= lambda;
        A[b * N + a] -= lambda;
    };
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            const std::size_t a = i + j * nx;
            if (i + 1 < nx) smooth(a, a + 1);
            if (j + 1 < ny) smooth(a, a + nx);
        }
    // A weak pull towards zero. With lambda 0, a node no pair touches would otherwise leave an
    // all-zero row and no unique solution.
    for (std::size_t a = 0; a < N; ++a) A[a * N + a] += 1e-4;
    std::vector<double> A2 = A;
    const auto dx = fitwcs::solve_linear(N, A, bx);
    if (!dx) return std::nullopt;
    const auto dy = fitwcs::solve_linear(N, A2, by);
    if (!dy) return std::nullopt;
    warp::ResidualWarp out;
    out.dx.resize(N);
    out.dy.resize(N);
    for (std::size_t a = 0; a < N; ++a) {
        if (!std::isfinite((*dx)[a]) || !std::isfinite((*dy)[a])) return std::nullopt;
        out.dx[a] = float((*dx)[a]);
        out.dy[a] = float((*dy)[a]);
    }
    out.nx = nx;
    out.ny = ny;
    out.w = w;
    out.h = h;
    return out;
}

}  // namespace sorvenna::arch_solve
