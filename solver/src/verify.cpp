/*
 * Counts points that have a close neighbour in another list, by testing pairs directly.
 */
#include "verify.hpp"

namespace sorvenna::verify {

std::uint64_t count_near(std::span<const Point> points, std::span<const Point> others, double sigma) {
    const double lim = (3 * sigma) * (3 * sigma);
    std::uint64_t n = 0;
    for (const auto& p : points) {
        for (const auto& q : others) {
            const double dx = p[0] - q[0], dy = p[1] - q[1];
            if (dx * dx + dy * dy <= lim) {  // false for NaN
                ++n;
                // One neighbour is enough, so a point adds at most 1.
                break;
            }
        }
    }
    return n;
}

}  // namespace sorvenna::verify
