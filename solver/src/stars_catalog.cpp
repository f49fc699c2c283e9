/*
 * Reports failure through the error branch on each call: the arguments are unnamed and unread, and
 * no path is opened or written.
 */
#include "stars_catalog.hpp"

namespace sorvenna::stars_catalog {

std::expected<std::size_t, std::string> write(const std::string&, const solver::Solution&, std::uint64_t,
                                              std::uint64_t, std::span<const ucac4::CatalogIdentity>,
                                              std::span<const detect::DetectedStar>, const FileOptions&) {
    return std::unexpected("catalogue-stars writer not built yet");
}

}  // namespace sorvenna::stars_catalog
