/*
 * Supplies a filter that accepts every blob and a detector that returns an empty star list.
 */
#include "detect.hpp"

namespace sorvenna::detect {

bool keep_all(std::span<const double>) { return true; }

std::vector<DetectedStar> detect_blobs(std::span<const float>, std::size_t, std::size_t,
                                       std::size_t, const BlobFilter&) {
    return {};
}

}  // namespace sorvenna::detect
