/*
 * Passes the solution's own cards on as the header and gives an empty byte list for the extension
 * HDUs. The four picture writers open no file and answer with an error text. That refusal travels
 * inside std::expected, so a caller learns of it by testing the returned value, not by catching an
 * exception.
 */
#include "export.hpp"

namespace sorvenna::exports {

// Until the card builder is built, the solution's own cards are the header.
std::vector<fits::FitsCard> wcs_header_cards(const solver::Solution& solution) { return solution.cards; }

std::vector<std::uint8_t> full_wcs_fits(const solver::Solution&) { return {}; }

std::expected<void, std::string> write_fits(const std::string&, const image::LumaImage&,
                                            std::span<const fits::FitsCard>, std::span<const std::uint8_t>) {
    return std::unexpected("FITS writer not built yet");
}

std::expected<void, std::string> write_xisf(const std::string&, const image::LumaImage&,
                                            std::span<const fits::FitsCard>) {
    return std::unexpected("XISF writer not built yet");
}

std::expected<void, std::string> write_tiff(const std::string&, const image::LumaImage&) {
    return std::unexpected("TIFF writer not built yet");
}

std::expected<void, std::string> write_jpeg(const std::string&, const image::LumaImage&) {
    return std::unexpected("JPEG writer not built yet");
}

}  // namespace sorvenna::exports
