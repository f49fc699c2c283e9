/*
 * Answers each copy request with an error through std::expected; neither path is opened and no
 * output is written.
 */
#include "fits.hpp"

namespace sorvenna::fits {

std::expected<void, std::string> write_wcs_into(const std::string&, const std::string&, std::span<const FitsCard>,
                                                std::span<const std::uint8_t>) {
    return std::unexpected("WCS copy of FITS files not built yet");
}

}  // namespace sorvenna::fits
