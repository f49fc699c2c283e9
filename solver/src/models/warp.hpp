#pragma once
// The residual warp grid of a solved model: a coarse grid of displacement
// nodes over the frame, interpolated bilinearly and added to every
// model-predicted pixel, with its fits and the mutual nearest-neighbour
// matcher that pairs predicted and detected positions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sorvenna::warp {

// Node (i, j) sits at pixel (i w / (nx - 1), j h / (ny - 1)); tables are
// row-major by y node: node (i, j) at index i + j nx. Displacements are
// measured minus predicted.
struct ResidualWarp {
    std::vector<float> dx;
    std::vector<float> dy;
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    double w = 0;
    double h = 0;

    // Bilinear displacement in pixels at (x, y); (0, 0) when nx or ny <= 1.
    // Beyond the frame the nearest edge's value holds.
    std::pair<double, double> displacement(double x, double y) const;
};

// One residual: at the predicted pixel (x, y), measured minus predicted.
struct WarpSample {
    double x = 0, y = 0;
    double dx = 0, dy = 0;
};

using Point = std::array<double, 2>;
using PairList = std::vector<std::pair<std::size_t, std::size_t>>;

// Every finite point moved by the warp's displacement; a plain copy without a warp.
std::vector<Point> displace_points(std::span<const Point> points,
                                   const std::optional<ResidualWarp>& warp);

// One sample per index below the shorter length whose four coordinates are
// finite, in index order.
std::vector<WarpSample> residual_samples(std::span<const Point> predicted,
                                         std::span<const Point> measured);

// Node counts and kernel width of the grid fitted to n samples on a w x h frame.
struct GridSize {
    std::uint64_t nx = 3, ny = 3;
    double sigma = 1;
};
GridSize grid_size(std::size_t n, double w, double h);

// Gaussian-weighted, ridge-regularised local linear fit at every node (two
// passes, the second without outliers of the first), unfitted nodes filled
// from their neighbours. Never fails.
ResidualWarp fit_grid(std::span<const WarpSample> samples, std::uint64_t nx, std::uint64_t ny,
                      double w, double h, double sigma);

// Smooth warp of predicted -> measured without a hold-out test: none for a
// frame below 1 px or 35 samples or fewer; the grid is sized for at most
// `cap` samples but fitted to all.
std::optional<ResidualWarp> fit_smooth(std::span<const Point> predicted, std::span<const Point> measured,
                                       double w, double h, std::size_t cap);
// Wide-field twin: at least 24 samples, sized for all of them.
std::optional<ResidualWarp> fit_smooth_wide(std::span<const Point> predicted,
                                            std::span<const Point> measured, double w, double h);

// The warp fitted to all samples, returned only when a 5-fold hold-out test
// shows that it generalises (at least 36 samples).
std::optional<ResidualWarp> fit_holdout(std::span<const Point> predicted, std::span<const Point> measured,
                                        double w, double h);
// fit_holdout for a field narrower than fitwcs::kWideFieldDeg, whose
// matched stars rarely reach the corners: the warp is also kept only when,
// fitted without the outermost fifth of the samples (by distance from the
// frame centre, at least 4), it brings those samples no farther from their
// detections than no warp does.
std::optional<ResidualWarp> fit_holdout_inside(std::span<const Point> predicted, std::span<const Point> measured,
                                               double w, double h);
// Wide-field twin: at least 24 samples and a looser acceptance.
std::optional<ResidualWarp> fit_holdout_wide(std::span<const Point> predicted,
                                             std::span<const Point> measured, double w, double h);

// For each query point its nearest target strictly closer than the radius,
// as pairs (query, target) in ascending query order; ties go to the target
// met first in the cell search.
PairList nearest_within(std::span<const Point> query, std::span<const Point> target, double radius);

// Pairs (i, j), in increasing i, where b[j] is the nearest point of b to a[i]
// and a[i] the nearest point of a to b[j], closer than the radius.
PairList mutual_nearest(std::span<const Point> a, std::span<const Point> b, double radius);

// Gaussian elimination with partial pivoting; none when a pivot is below 1e-12.
std::optional<std::array<double, 3>> solve_3x3(const std::array<std::array<double, 3>, 3>& m,
                                               const std::array<double, 3>& rhs);

}  // namespace sorvenna::warp
