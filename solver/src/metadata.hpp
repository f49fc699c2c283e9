#pragma once
// Position, scale and epoch hints from a picture's own metadata.
#include <cstddef>
#include <string>

#include "solver.hpp"

namespace sorvenna::metadata {

// Hints from the FITS or XISF header of the picture (file_hints) and from its
// EXIF data (exif_hints). Never fail; problems are warnings in the record.
solver::SolveHints file_hints(const std::string& path, std::size_t width, std::size_t height);
solver::SolveHints exif_hints(const std::string& path, std::size_t width, std::size_t height);

}  // namespace sorvenna::metadata
