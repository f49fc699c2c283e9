/*
 * Answers every open with an error that begins with the path.
 */
#include "index_format.hpp"

namespace sorvenna::index_format {

std::expected<StarIndex, std::string> open_index(const std::string& path) {
    return std::unexpected(path + ": index reader not built yet");
}

}  // namespace sorvenna::index_format
