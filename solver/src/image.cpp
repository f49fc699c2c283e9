/*
 * Turns every load into an error message that begins with the path.
 */
#include "image.hpp"

namespace sorvenna::image {

std::expected<LumaImage, std::string> load_image(const std::string& path) {
    return std::unexpected(path + ": picture input not built yet");
}

}  // namespace sorvenna::image
