/*
 * Both entry points return an error message at once, without reading their arguments or touching
 * the output path, so a caller gets text to report and no picture.
 */
#include "overlay.hpp"

namespace sorvenna::overlay {

std::expected<void, std::string> render_grid(const image::LumaImage&, const solver::Solution&, const std::string&,
                                             std::uint64_t, bool, const std::string&) {
    return std::unexpected("grid renderer not built yet");
}

std::expected<void, std::string> render_overlay(std::uint64_t, std::uint64_t, const solver::Solution&,
                                                const std::string&, bool) {
    return std::unexpected("overlay renderer not built yet");
}

}  // namespace sorvenna::overlay
