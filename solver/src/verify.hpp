#pragma once
// Scoring of predicted star positions against detections.
#include <array>
#include <cstdint>
#include <span>

namespace sorvenna::verify {

using Point = std::array<double, 2>;

// Number of points of the first list with a point of the second list within
// 3 sigma (squared distance <= (3 sigma)^2). Non-finite points never count.
std::uint64_t count_near(std::span<const Point> points, std::span<const Point> others, double sigma);

}  // namespace sorvenna::verify
